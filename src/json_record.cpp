#include "json_record.h"
