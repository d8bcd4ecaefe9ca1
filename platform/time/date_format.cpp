/*
 * Implements the Windows date and time formatting calls on one rendering path. The W and A entry
 * points check the buffer. DateText or TimeText then pick the locale's picture and validate the
 * flags and the date or time. RenderDate or RenderTime expand the picture through WalkPicture, and
 * CopyOut applies the Windows size rules. Only a few locale numbers are accepted, all served from
 * two fixed tables of pictures. The mvr::time functions skip the locale and flags and render a
 * caller's picture directly.
 */
#include "platform/time/date_format.h"

#include "platform/base/hresult.h"
#include "platform/debug/lasterror.h"
#include "platform/text/convert.h"

#include <array>
#include <chrono>
#include <cstring>

namespace {

namespace chr = std::chrono;

constexpr std::array<std::u16string_view, 12> kMonthNames = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};
constexpr std::array<std::u16string_view, 7> kDayNames = {
    u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};

struct LocaleFormats {
    std::u16string_view short_date;
    std::u16string_view long_date;
    std::u16string_view time;
};
// Pictures in the order short date, long date, time; DateText and TimeText use them when the
// caller passes no picture.
constexpr LocaleFormats kDefaultLocale{u"M/d/yyyy", u"dddd, MMMM d, yyyy", u"h:mm:ss tt"};
constexpr LocaleFormats kInvariantLocale{u"MM/dd/yyyy", u"dddd, dd MMMM yyyy", u"HH:mm:ss"};

// Any number not listed returns null, which DateText and TimeText report as
// ERROR_INVALID_PARAMETER.
const LocaleFormats* FindLocale(LCID locale) {
    switch (locale) {
    case 0: // neutral: the user's default
    case LOCALE_SYSTEM_DEFAULT:
    case LOCALE_USER_DEFAULT:
    case 0x0409: // English (United States)
        return &kDefaultLocale;
    case LOCALE_INVARIANT:
        return &kInvariantLocale;
    default:
        return nullptr;
    }
}

// Writes value in decimal, left-padded with zeros to at least digits characters, and never cuts a
// longer number: 7 with digits 2 gives "07", 2024 with digits 2 gives "2024". The do loop writes
// one digit for 0.
void AppendNumber(std::u16string& out, unsigned value, int digits) {
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    while (static_cast<int>(text.size()) < digits)
        text.insert(text.begin(), u'0');
    out += text;
}

// Walks a picture: quoted text is copied (a doubled quote is one quote), runs of the same
// letter are handed to `element` (which returns false for letters it does not know: they
// are copied). Literal text between elements goes through `literal`.
template <class Element, class Literal>
void WalkPicture(std::u16string_view picture, Element element, Literal literal) {
    std::size_t i = 0;
    while (i < picture.size()) {
        const char16_t c = picture[i];
        if (c == u'\'') {
            ++i;
            std::u16string text;
            // A quote with no closing partner takes the rest of the picture as literal text.
            while (i < picture.size()) {
                if (picture[i] == u'\'') {
                    // Example: 'o''clock' in a picture gives o'clock.
                    if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                        text += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += picture[i++];
            }
            if (text.empty())
                text = u"'"; // '' outside quotes
            literal(text);
            continue;
        }
        // Every character, not only letters, goes to element as a run: in "h:mm" element sees h
        // (1), ':' (1) and m (2), and returns false for ':' so it is copied as literal text.
        std::size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c)
            ++run;
        if (!element(c, run))
            literal(std::u16string(picture.substr(i, run)));
        i += run;
    }
}

// Same year range as the FILETIME conversions. ymd.ok rejects month 0 or 13 and days such as 30
// February. wDayOfWeek is not read: RenderDate derives the weekday from the date.
std::optional<chr::year_month_day> ValidDate(const SYSTEMTIME& date) {
    if (date.wYear < 1601 || date.wYear > 30827)
        return std::nullopt;
    const chr::year_month_day ymd{chr::year{date.wYear}, chr::month{date.wMonth},
                                  chr::day{date.wDay}};
    if (!ymd.ok())
        return std::nullopt;
    return ymd;
}

bool ValidTime(const SYSTEMTIME& time) {
    return time.wHour < 24 && time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

std::u16string RenderDate(const chr::year_month_day& ymd, std::u16string_view picture) {
    const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
    const auto month = static_cast<unsigned>(ymd.month());
    const auto day = static_cast<unsigned>(ymd.day());
    // c_encoding numbers Sunday as 0, matching the order of kDayNames.
    const unsigned weekday = chr::weekday{chr::sys_days{ymd}}.c_encoding();
    std::u16string out;
    WalkPicture(
        picture,
        [&](char16_t c, std::size_t run) {
            switch (c) {
            case u'd':
                if (run <= 2)
                    AppendNumber(out, day, static_cast<int>(run));
                else if (run == 3)
                    out += kDayNames[weekday].substr(0, 3);
                else
                    out += kDayNames[weekday];
                return true;
            case u'M':
                if (run <= 2)
                    AppendNumber(out, month, static_cast<int>(run));
                else if (run == 3)
                    out += kMonthNames[month - 1].substr(0, 3);
                else
                    out += kMonthNames[month - 1];
                return true;
            case u'y':
                // A single y drops the century without padding (2005 gives "5"). yy pads to two
                // ("05"). Three or more print the full year padded to four.
                if (run == 1)
                    AppendNumber(out, year % 100, 1);
                else if (run == 2)
                    AppendNumber(out, year % 100, 2);
                else
                    AppendNumber(out, year, 4);
                return true;
            // Any run of g gives the same era text.
            case u'g':
                out += u"A.D.";
                return true;
            default:
                return false;
            }
        },
        [&](const std::u16string& text) { out += text; });
    return out;
}

std::u16string RenderTime(const SYSTEMTIME& time, std::u16string_view picture, DWORD flags) {
    std::u16string out;
    std::size_t element_end = 0; // where the text after the last written element starts
    const bool force24 = (flags & TIME_FORCE24HOURFORMAT) != 0;
    auto skip = [&] { out.resize(element_end); }; // drop the separator before a skipped part
    WalkPicture(
        picture,
        [&](char16_t c, std::size_t run) {
            // One letter means no padding; two or more mean two digits, and longer runs are no
            // wider.
            const int digits = run >= 2 ? 2 : 1;
            switch (c) {
            case u'h':
            case u'H': {
                unsigned hour = time.wHour;
                // With TIME_FORCE24HOURFORMAT an h reads like H; otherwise hour 0 shows as 12 and
                // 13 as 1.
                if (c == u'h' && !force24) {
                    hour %= 12;
                    if (hour == 0)
                        hour = 12;
                }
                AppendNumber(out, hour, digits);
                break;
            }
            case u'm':
                // Example with TIME_NOSECONDS, "h:mm:ss tt" and 15:07:09: after mm the text is
                // "3:07" and element_end is 4. The literal ':' makes "3:07:", s cuts it back to
                // "3:07", then " " and "PM" give "3:07 PM". A skipped part leaves element_end
                // where it was, so a run of skips drops every separator back to the last written
                // element.
                if (flags & TIME_NOMINUTESORSECONDS) {
                    skip();
                    return true;
                }
                AppendNumber(out, time.wMinute, digits);
                break;
            case u's':
                if (flags & (TIME_NOMINUTESORSECONDS | TIME_NOSECONDS)) {
                    skip();
                    return true;
                }
                AppendNumber(out, time.wSecond, digits);
                break;
            case u't':
                // Forcing 24 hours also removes the AM/PM marker, together with the separator
                // before it.
                if ((flags & TIME_NOTIMEMARKER) || force24) {
                    skip();
                    return true;
                }
                out += time.wHour < 12 ? u"AM" : u"PM";
                // A single t keeps only the first letter, A or P.
                if (run == 1)
                    out.pop_back();
                break;
            default:
                return false;
            }
            element_end = out.size();
            return true;
        },
        [&](const std::u16string& text) { out += text; });
    return out;
}

// The Windows buffer rules: cch 0 asks for the size; the count includes the NUL.
template <class Char> int CopyOut(const std::basic_string<Char>& text, Char* out, int cch) {
    // Example: "5/3/2024" has 8 characters, so needed is 9; cch 9 or more succeeds and returns 9,
    // while cch 8 fails and writes nothing.
    const int needed = static_cast<int>(text.size()) + 1;
    if (cch == 0)
        return needed;
    if (needed > cch) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(Char));
    out[text.size()] = Char(0);
    return needed;
}

// Goes through GetLocalTime, so settings of mvr::time::Clock also apply to the default date and
// time.
SYSTEMTIME NowLocal() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now;
}

std::optional<std::u16string> DateText(LCID locale, DWORD flags, const SYSTEMTIME* date,
                                       std::optional<std::u16string_view> picture) {
    // Checks run locale, then flags, then date, so a bad locale reports ERROR_INVALID_PARAMETER
    // even when the flags are bad too.
    const LocaleFormats* formats = FindLocale(locale);
    if (formats == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    constexpr DWORD kKnown = DATE_SHORTDATE | DATE_LONGDATE;
    // Rejected: unknown bits, DATE_SHORTDATE and DATE_LONGDATE together, and any flag given with a
    // picture. Flags 0 select the short date.
    if ((flags & ~kKnown) != 0 || flags == kKnown || (picture && flags != 0)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return std::nullopt;
    }
    const SYSTEMTIME when = date != nullptr ? *date : NowLocal();
    const auto ymd = ValidDate(when);
    if (!ymd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const std::u16string_view pic =
        picture ? *picture : (flags & DATE_LONGDATE ? formats->long_date : formats->short_date);
    return RenderDate(*ymd, pic);
}

std::optional<std::u16string> TimeText(LCID locale, DWORD flags, const SYSTEMTIME* time,
                                       std::optional<std::u16string_view> picture) {
    const LocaleFormats* formats = FindLocale(locale);
    if (formats == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    constexpr DWORD kKnown =
        TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT;
    // Unlike the date flags, time flags may come with a picture and apply to it.
    if ((flags & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return std::nullopt;
    }
    const SYSTEMTIME when = time != nullptr ? *time : NowLocal();
    if (!ValidTime(when)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    return RenderTime(when, picture ? *picture : formats->time, flags);
}

// cch 0 with a null buffer passes, since that is the size query.
bool BadBuffer(const void* out, int cch) {
    if (cch < 0 || (cch > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return true;
    }
    return false;
}

std::optional<std::u16string_view> Picture(LPCWSTR picture) {
    if (picture == nullptr)
        return std::nullopt;
    return std::u16string_view(picture);
}

using RenderText = std::optional<std::u16string> (*)(LCID, DWORD, const SYSTEMTIME*,
                                                     std::optional<std::u16string_view>);

int FormatWide(RenderText render, LCID locale, DWORD flags, const SYSTEMTIME* when, LPCWSTR picture,
               LPWSTR out, int cch) {
    // The buffer is checked before rendering, so a bad buffer reports ERROR_INVALID_PARAMETER
    // ahead of any flag or date error.
    if (BadBuffer(out, cch))
        return 0;
    const auto text = render(locale, flags, when, Picture(picture));
    return text ? CopyOut(*text, out, cch) : 0;
}

// The 8-bit forms take and give Latin-1.
int FormatLatin1(RenderText render, LCID locale, DWORD flags, const SYSTEMTIME* when,
                 const char* picture, char* out, int cch) {
    if (BadBuffer(out, cch))
        return 0;
    std::u16string wide;
    // wide must outlive the render call, because the view passed to it points into this string.
    if (picture != nullptr)
        wide = mvr::text::Widen(picture);
    const auto text = render(locale, flags, when,
                             picture ? std::optional<std::u16string_view>(wide) : std::nullopt);
    // The size returned or required counts 8-bit characters of the narrowed text.
    return text ? CopyOut(mvr::text::Narrow(*text), out, cch) : 0;
}

} // namespace

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR out,
                   int cch) {
    return FormatWide(DateText, locale, flags, date, picture, out, cch);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int cch) {
    return FormatWide(TimeText, locale, flags, time, picture, out, cch);
}

int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, const char* picture, char* out,
                   int cch) {
    return FormatLatin1(DateText, locale, flags, date, picture, out, cch);
}

int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, char* out,
                   int cch) {
    return FormatLatin1(TimeText, locale, flags, time, picture, out, cch);
}

namespace mvr::time {

// Picture-only path: no locale, no flags, and no last error set when the date is invalid.
std::optional<std::u16string> FormatDate(const SYSTEMTIME& date, std::u16string_view picture) {
    const auto ymd = ValidDate(date);
    if (!ymd)
        return std::nullopt;
    return RenderDate(*ymd, picture);
}

std::optional<std::u16string> FormatTime(const SYSTEMTIME& time, std::u16string_view picture) {
    if (!ValidTime(time))
        return std::nullopt;
    // Flags 0, so h is 12-hour and every part of the picture is written.
    return RenderTime(time, picture, 0);
}

std::u16string TodayYyyyMmDd() {
    // Empty when the local date falls outside the years ValidDate accepts.
    return FormatDate(NowLocal(), u"yyyyMMdd").value_or(std::u16string());
}

} // namespace mvr::time
