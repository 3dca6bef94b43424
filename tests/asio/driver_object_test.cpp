// The driver object without streaming: what init and the queries report
// with and without a device, the error text, rates, buffer sizes, latencies,
// clocks, createBuffers' refusals and the control panel.
#include <cstring>

#include "common/panel_device.h"
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

// 58 characters with the newline; init appends one copy of this text for each failure.
constexpr char kNoHardware[] = "Open ASIO failed: Could not open HW driver: no hardware!?\n";

std::string ErrorMessage(IASIO* driver)
{
    // The 16 extra bytes are filled with 0x5A, a marker that shows any write past the host's
    // limit.
    char text[kAsioErrorMessageBytes + 16];
    memset(text, 0x5A, sizeof(text));
    driver->getErrorMessage(text);
    // Nothing past the host's 124 bytes is written.
    for (size_t i = kAsioErrorMessageBytes; i < sizeof(text); ++i) EXPECT_EQ(text[i], 0x5A) << "byte " << i;
    // strnlen is bounded so that an unterminated text is still read only within the host's buffer.
    return std::string(text, strnlen(text, kAsioErrorMessageBytes));
}

using DriverObjectTest = AsioTest;

TEST_F(DriverObjectTest, WithoutADeviceInitFailsWithTheNoHardwareText)
{
    IASIO* driver = Module().Create();
    ASSERT_NE(driver, nullptr);
    char name[kAsioDriverNameBytes] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Nodral");
    EXPECT_EQ(driver->getDriverVersion(), 2);
    // Before any init the text is just the driver's name.
    EXPECT_EQ(ErrorMessage(driver), "Nodral");
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorMessage(driver), std::string("Nodral") + kNoHardware);
    AsioLong inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
    // A refused call leaves the counts unwritten, so the -1 survives.
    EXPECT_EQ(inputs, -1);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(driver->canSampleRate(96000.0), ASE_NotPresent);
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    driver->Release();
}

// Hosts retry init; the text keeps the name and the latest failures whole
// and never outgrows the host's buffer.
TEST_F(DriverObjectTest, RepeatedFailuresKeepTheErrorTextWithinTheHostsBuffer)
{
    IASIO* driver = Module().Create();
    ASSERT_NE(driver, nullptr);
    for (int attempt = 0; attempt < 10; ++attempt) EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    ASIOBufferInfo info = {ASIOTrue, 0, {}};
    EXPECT_EQ(driver->createBuffers(&info, 1, 100, nullptr), ASE_NotPresent);
    const std::string text = ErrorMessage(driver);
    EXPECT_LT(text.size(), kAsioErrorMessageBytes);
    // The name takes 6 characters and two copies take 2 x 58 = 116, so the text is 122 characters
    // plus its terminator, within 124; a third copy would make 180, so only the two latest are
    // kept.
    EXPECT_EQ(text, std::string("Nodral") + kNoHardware + kNoHardware);  // two of 58 fit after the name
    driver->Release();
}

TEST_F(DriverObjectTest, WithADeviceReportsItsChannelsFormatAndNames)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    AsioLong inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);
    struct Case {
        AsioLong channel;
        ASIOBool input;
        ASIOError result;
        const char* name;
    };
    // Channels 0 and 1 are valid in both directions; 2 and -1 are refused and the name stays
    // empty.
    for (const Case& c : {Case{0, ASIOTrue, ASE_OK, "Nodral L"}, Case{1, ASIOTrue, ASE_OK, "Nodral R"},
                          Case{0, ASIOFalse, ASE_OK, "Nodral L"}, Case{1, ASIOFalse, ASE_OK, "Nodral R"},
                          Case{2, ASIOTrue, ASE_InvalidParameter, ""}, Case{2, ASIOFalse, ASE_InvalidParameter, ""},
                          Case{-1, ASIOTrue, ASE_InvalidParameter, ""}}) {
        ASIOChannelInfo info = {};
        info.channel = c.channel;
        info.isInput = c.input;
        EXPECT_EQ(driver->getChannelInfo(&info), c.result) << c.channel;
        EXPECT_STREQ(info.name, c.name) << c.channel;
        // Even for channel 2, which is refused, the type is expected to be 32-bit LSB; only -1
        // skips the check.
        if (c.channel >= 0) {
            EXPECT_EQ(info.type, ASIOSTInt32LSB);
        }
    }
    ASIOClockSource clocks[2] = {};
    AsioLong count = 0;
    // The array has room for two, but one clock is reported.
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "Nodral Clock");
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
    // Every selector is refused, including the query for what is supported and values no selector
    // uses.
    for (AsioLong selector : {AsioLong{kAsioSelectorSupported}, AsioLong{kAsioEngineVersion}, AsioLong{0x23111961}, AsioLong{-1}}) {
        EXPECT_EQ(driver->future(selector, nullptr), ASE_NotPresent);
    }
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    driver->Release();
}

TEST_F(DriverObjectTest, OnlyNinetySixKilohertzIsOffered)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->canSampleRate(96000.0), ASE_OK);
    // The comparison is exact: 96000.5 is refused as well as 0.
    for (double rate : {44100.0, 48000.0, 0.0, 96000.5}) EXPECT_EQ(driver->canSampleRate(rate), ASE_NoClock) << rate;
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NoClock);
    EXPECT_EQ(driver->setSampleRate(96000.0), ASE_OK);  // the current rate: nothing to do
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);
    driver->Release();
}

TEST_F(DriverObjectTest, PreferredBufferSizeAndLatenciesFollowTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        uint32_t device;
        AsioLong preferred;
        AsioLong input;
        AsioLong output;
    };
    // Latency value 4 (the default) and the device's delays, 24 in and 84
    // out: input B + 24, output 2 x B + 96 x (4 + 1) + 84.
    for (const Case& c : {Case{256, 256, 280, 1076}, Case{128, 128, 152, 820}, Case{32, 32, 56, 628}}) {
        // The size is set through a handle of its own; the driver, already inited, sees it at its
        // next query without a new init.
        AsOtherProgram("panel", [&] { EXPECT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(c.device)); });
        AsioLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minimum, 32);
        EXPECT_EQ(maximum, 1024);
        EXPECT_EQ(preferred, c.preferred);
        // -1 is the ASIO value for sizes that step in powers of two between the minimum and the
        // maximum.
        EXPECT_EQ(granularity, -1);
        AsioLong input = 0, output = 0;
        ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        EXPECT_EQ(input, c.input) << c.device;
        EXPECT_EQ(output, c.output) << c.device;
    }
    driver->Release();
}

TEST_F(DriverObjectTest, CreateBuffersRefusesBadSizesAndChannelsAndReleasesWhatItMade)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    // 100 is not a power of two; the error text is replaced by this message alone, and the
    // driver's name is not kept in front of it.
    EXPECT_EQ(host.CreateBuffers(100), ASE_InvalidMode);
    EXPECT_EQ(ErrorMessage(driver), "NodralASIO Open Fails: createBuffers fail... bufferSize not allowed");

    ASIOCallbacks callbacks = {};
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOTrue, 2, {}}};  // one device: inputs 0 and 1
    // Channel 2 does not exist, so the whole call is refused even though the first entry is valid.
    EXPECT_EQ(driver->createBuffers(infos, 2, 256, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(driver->start(), ASE_NotPresent);  // no callbacks were kept
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);  // the device was closed with them
    // The next call that needs the device opens it again.
    AsioLong inputs = 0, outputs = 0;
    // getChannels succeeds here, so the device that the refusal closed has been opened again.
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    // The same output channel appears twice, so the call is refused.
    ASIOBufferInfo three[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 1, {}}};
    EXPECT_EQ(driver->createBuffers(three, 3, 256, &callbacks), ASE_InvalidParameter);
    EXPECT_EQ(host.CreateBuffers(256), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // The buffers are gone after the first dispose, so a second dispose has nothing to act on.
    EXPECT_EQ(driver->disposeBuffers(), ASE_NotPresent);
    driver->Release();
}

TEST_F(DriverObjectTest, ControlPanelStartsTheSettingsProgramFromTheInstallationPath)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    // Before this test stores any installation path, controlPanel reports ASE_OK but starts
    // nothing.
    EXPECT_TRUE(um::Launches().empty());
    // The variable that the expanded case refers to; it is removed after the cases.
    setenv("NODRAL_TEST_PROGRAMS", "D:\\Programme (x86)", 1);

    struct Case {
        const char* what;
        uint32_t type;
        std::u16string stored;
        bool terminated;
        const char* launched;  // null: nothing starts
    };
    // 1020 characters: appending the program's name no longer fits, so nothing starts.
    const std::u16string tooLong(1020, u'x');
    const Case cases[] = {
        {"plain", REG_SZ, u"C:\\Program Files\\Nodral", true, "C:\\Program Files\\Nodral\\NodralPan.exe"},
        {"no terminator", REG_SZ, u"C:\\Nodral", false, "C:\\Nodral\\NodralPan.exe"},
        {"not ASCII", REG_SZ, u"C:\\Programme\\Nodr\u00e5l \u97f3", true,
         "C:\\Programme\\Nodr\xC3\xA5l \xE9\x9F\xB3\\NodralPan.exe"},
        {"expanded", REG_EXPAND_SZ, u"%NODRAL_TEST_PROGRAMS%\\Nodral", true, "D:\\Programme (x86)\\Nodral\\NodralPan.exe"},
        {"unknown variable kept", REG_EXPAND_SZ, u"%NODRAL_NO_SUCH%\\Nodral", true,
         "%NODRAL_NO_SUCH%\\Nodral\\NodralPan.exe"},
        {"not a string", REG_BINARY, u"C:\\Nodral", true, nullptr},
        {"empty", REG_SZ, u"", true, nullptr},
        {"no room for the program", REG_SZ, tooLong, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With the terminator the null character is stored too; without it the value's bytes end
        // on the last character.
        const size_t chars = c.stored.size() + (c.terminated ? 1 : 0);
        std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.stored.c_str()),
                                   reinterpret_cast<const uint8_t*>(c.stored.c_str() + chars));
        // Each case overwrites the same value before controlPanel reads it.
        machine.Kernel().Registry().SetValue("HKCU\\Software\\ZEL\\NODRAL_USB", u"InstallationPath", c.type, bytes);
        const size_t before = um::Launches().size();
        // controlPanel reports ASE_OK in every case, including those where nothing starts.
        EXPECT_EQ(driver->controlPanel(), ASE_OK);
        const auto launches = um::Launches();
        if (c.launched == nullptr) {
            EXPECT_EQ(launches.size(), before);
            continue;
        }
        ASSERT_EQ(launches.size(), before + 1);
        // For the non-ASCII case the started path holds the UTF-8 bytes of the stored UTF-16
        // characters.
        EXPECT_EQ(launches.back().file, c.launched);
    }
    // Removed so that no later test in the process sees the variable.
    unsetenv("NODRAL_TEST_PROGRAMS");
    driver->Release();
}

}  // namespace
}  // namespace asio_test
