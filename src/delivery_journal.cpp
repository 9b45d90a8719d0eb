#include "delivery_journal.h"
