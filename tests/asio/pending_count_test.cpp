// The pending sample count is raised by the control driver (an interlocked
// add) while the buffer-switch thread takes whole buffers off it. With both
// sides running at once no count may be lost: a read followed by an
// exchange would drop every add that lands between the two.
#include <thread>

#include "common/asio_device.h"
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

using PendingCountTest = AsioTest;

TEST_F(PendingCountTest, NoIncrementIsLostWhileBuffersAreConsumed)
{
    constexpr uint32_t kIncrements = 1'000'000;
    constexpr uint32_t kBuffer = 32;
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    ASSERT_EQ(nodral::asio_device::Open(), 1);  // the facade the driver module is built from
    nodral::StatusBlock* status = nodral::asio_device::Status();
    ASSERT_NE(status, nullptr);
    nodral::asio_device::ResetPending(0);

    std::atomic<bool> done{false};
    // The control driver's side: one interlocked add per delivered period.
    std::thread driver([&] {
        for (uint32_t i = 0; i < kIncrements; ++i) {
            __atomic_fetch_add(&status->pendingSamples, 1u, __ATOMIC_SEQ_CST);
        }
        done.store(true);
    });
    uint64_t consumed = 0;
    for (;;) {
        const bool last = done.load();
        const uint32_t due = nodral::asio_device::PendingSamples() / kBuffer;
        nodral::asio_device::ConsumePending(due * kBuffer);
        consumed += uint64_t{due} * kBuffer;
        if (last) break;
    }
    driver.join();
    EXPECT_EQ(consumed + nodral::asio_device::PendingSamples(), kIncrements);
    EXPECT_LT(nodral::asio_device::PendingSamples(), kBuffer);
    nodral::asio_device::Close();
}

}  // namespace
}  // namespace asio_test
