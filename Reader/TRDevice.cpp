// The base device keeps its stored values and does nothing; everything lives in the header.
#include "TRDevice.h"
