#pragma once
// The local date and time of a trace line, to the millisecond.
namespace quillion {

struct LocalTime {
    int year = 1900; // a failed conversion gives 1900/01/00 00:00:00.000
    int month = 1;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

LocalTime CurrentLocalTime();

} // namespace quillion
