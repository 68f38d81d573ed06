// The build paths of the stand-in libraries, kept in this one file so that
// the tests that load them compile the same in every checkout.
#include "testing/fakexgsdk/fake_xgsdk.h"

namespace orvane::testing {

const char* FakeXgSdkPath() { return FAKE_XGSDK_PATH; }
const char* NoResolverLibraryPath() { return FAKE_XGSDK_NORESOLVER_PATH; }

}  // namespace orvane::testing
