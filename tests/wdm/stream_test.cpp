#include "tests/wdm/wdm_fixture.h"
