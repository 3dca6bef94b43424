// NodralPan's entry point on Windows: the framework's start-up macro. The
// framework's message loop dispatches every window of the thread, the device
// listener's hidden one included. (Not built yet: see README.md.)
#include "panel/application.h"

START_JUCE_APPLICATION(nodral::Nodral25Application)
