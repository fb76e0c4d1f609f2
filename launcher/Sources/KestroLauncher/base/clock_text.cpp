/*
 * Turns time points and second counts into text. Both ISO functions go through one formatter that
 * works in UTC from milliseconds since 1970 and differs only in whether the fraction is printed;
 * the seconds text is built apart, without the C locale.
 */
#include "base/clock_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace kestro {

namespace {

std::string format(std::chrono::system_clock::time_point time, bool millis) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<time_t>(sinceEpoch / 1000);
    auto ms = static_cast<int>(sinceEpoch % 1000);
    // One millisecond before 1970 is -1: it divides to 0 seconds and -1 ms, which becomes -1
    // second and 999 ms, printed as 23:59:59.999.
    if (ms < 0) {  // before 1970: floor, not truncate
        ms += 1000;
        seconds -= 1;
    }
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[48];
    if (millis) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return text;
}

}  // namespace

std::string isoTimeMillis(std::chrono::system_clock::time_point time) { return format(time, true); }

std::string isoTimeSeconds(std::chrono::system_clock::time_point time) { return format(time, false); }

std::string secondsText(double seconds) {
    char text[64];
    // A number too long for the buffer, such as 1e70, makes to_chars fail and gives "?".
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1);
    return end.ec == std::errc() ? std::string(text, end.ptr) : std::string("?");
}

}  // namespace kestro
