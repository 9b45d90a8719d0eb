#include "sie.h"
