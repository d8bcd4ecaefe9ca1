#pragma once
// OLE automation dates: days since 30 December 1899 00:00, the fraction the time of day;
// before that day the fraction still counts forward from midnight (-1.25 is 29 December
// 1899 06:00). The range is 1 January 100 to 31 December 9999. Resolution is one second:
// VariantTimeToSystemTime rounds to the nearest second and gives milliseconds 0;
// SystemTimeToVariantTime ignores the milliseconds. Both return TRUE or FALSE.
#include "platform/time/filetime.h"

using DATE = double;

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* out);
INT SystemTimeToVariantTime(const SYSTEMTIME* in, DATE* vtime);
