// The COM server: which class and interface identifiers the exports and the
// factory accept, the object's identities, aggregation, and when the library
// may be unloaded.
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

// A class identifier other than the driver's, used only to see which refusal each entry point
// gives for a foreign class.
constexpr CLSID kOtherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// An aggregating object: counts what the inner object forwards to it.
struct Outer final : IUnknown {
    // Answers every interface with itself and counts the calls, so the test can tell which queries
    // the inner object forwarded here.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        ++queries;
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Only counts: the object lives on the test's stack and is never deleted.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    int queries = 0;
    // Starts at 1 for the test's own reference; the inner object's forwarded AddRef and Release
    // move it to 2 and back to 1.
    ULONG references = 1;
};

using ComServerTest = AsioTest;

TEST_F(ComServerTest, ClassObjectIsGivenOnlyForTheDriversClassAsFactoryOrUnknown)
{
    // Preset to a non-null marker so the test can see whether a refused call writes to the output.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Module().getClassObject(kOtherClass, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));  // untouched
    // The interface is checked before the class: a foreign class with IDispatch gives
    // E_NOINTERFACE, and only with IClassFactory does it give CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(Module().getClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(Module().getClassObject(nodral::kAsioClassId, IID_IDispatch, &out), E_NOINTERFACE);
    for (const IID* id : {&IID_IUnknown, &IID_IClassFactory}) {
        void* factory = nullptr;
        ASSERT_EQ(Module().getClassObject(nodral::kAsioClassId, *id, &factory), S_OK);
        ASSERT_NE(factory, nullptr);
        auto* classFactory = static_cast<IClassFactory*>(factory);
        void* again = nullptr;
        EXPECT_EQ(classFactory->QueryInterface(IID_IDispatch, &again), E_NOINTERFACE);
        EXPECT_EQ(again, nullptr);
        EXPECT_EQ(classFactory->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
        // The reference from getClassObject is the only one, so this release brings the factory to
        // zero in both passes.
        EXPECT_EQ(classFactory->Release(), 0u);
    }
}

TEST_F(ComServerTest, DriverObjectAnswersForItsClassAndUnknownOnly)
{
    IASIO* driver = Module().Create();
    ASSERT_NE(driver, nullptr);
    void* asio = nullptr;
    ASSERT_EQ(driver->QueryInterface(nodral::kAsioClassId, &asio), S_OK);
    EXPECT_EQ(asio, driver);
    EXPECT_EQ(driver->QueryInterface(nodral::kAsioClassId, nullptr), E_POINTER);
    void* unknown = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_NE(unknown, nullptr);
    void* other = reinterpret_cast<void*>(0x1);
    // Unlike getClassObject, a refused query here clears the output to null.
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // The unknown is the same object: releasing through it counts down the one count.
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 2u);
    // Counts: Create gives 1 and the two successful queries make 3; after the release through the
    // unknown, these two releases reach 0.
    EXPECT_EQ(driver->Release(), 1u);
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ComServerTest, AggregationHandsOutTheInnerUnknownAndForwardsToTheOuterObject)
{
    IClassFactory* factory = Module().Factory();
    ASSERT_NE(factory, nullptr);
    Outer outer;
    void* out = nullptr;
    // With an outer object only IID_IUnknown may be asked for; the refusal leaves the output null.
    EXPECT_EQ(factory->CreateInstance(&outer, nodral::kAsioClassId, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), S_OK);
    auto* inner = static_cast<IUnknown*>(out);
    void* asio = nullptr;
    ASSERT_EQ(inner->QueryInterface(nodral::kAsioClassId, &asio), S_OK);  // AddRef goes to the outer object
    EXPECT_EQ(outer.references, 2u);
    auto* driver = static_cast<IASIO*>(asio);
    void* viaOuter = nullptr;
    // The driver interface delegates its queries to the outer object, which answers with itself.
    driver->QueryInterface(IID_IUnknown, &viaOuter);
    EXPECT_EQ(viaOuter, &outer);
    EXPECT_EQ(outer.queries, 1);
    // This release goes to the outer object (2 to 1), yet the inner object still lives, so the
    // library must stay loaded.
    driver->Release();
    EXPECT_EQ(outer.references, 1u);
    EXPECT_EQ(Module().canUnloadNow(), S_FALSE);
    // The inner unknown keeps its own count, separate from the outer's; the factory still holds
    // the server until it is released.
    EXPECT_EQ(inner->Release(), 0u);
    factory->Release();
    EXPECT_EQ(Module().canUnloadNow(), S_OK);
}

TEST_F(ComServerTest, LibraryMayUnloadOnlyWithoutObjectsFactoriesAndLocks)
{
    EXPECT_EQ(Module().canUnloadNow(), S_OK);
    IClassFactory* factory = Module().Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(Module().canUnloadNow(), S_FALSE);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, nodral::kAsioClassId, &out), S_OK);
    factory->Release();  // the object and the lock keep the server
    EXPECT_EQ(Module().canUnloadNow(), S_FALSE);
    static_cast<IASIO*>(out)->Release();
    EXPECT_EQ(Module().canUnloadNow(), S_FALSE);
    factory = Module().Factory();
    factory->LockServer(FALSE);
    // A host may cache the factory and create objects with it later.
    EXPECT_EQ(Module().canUnloadNow(), S_FALSE);
    factory->Release();
    EXPECT_EQ(Module().canUnloadNow(), S_OK);
}

}  // namespace
}  // namespace asio_test
