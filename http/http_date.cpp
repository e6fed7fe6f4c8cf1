/*
 * Turns a count of seconds since 1970 into the 29 fixed bytes of an HTTP date by integer
 * arithmetic alone. The time is clamped and split into days and seconds of the day, the days
 * become a calendar date, and each field is written at its fixed offset.
 */
#include "http/http_date.h"

#include <cstdint>

namespace {

constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59
constexpr char kDays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

void Two(int v, char* out) {
  out[0] = char('0' + v / 10);
  out[1] = char('0' + v % 10);
}

void Copy3(const char* from, char* out) {
  out[0] = from[0];
  out[1] = from[1];
  out[2] = from[2];
}

}  // namespace

void FormatHttpDate(std::time_t t, char* out) {
  std::int64_t s = std::int64_t(t);
  if (s < 0) s = 0;
  if (s > kLastSecond) s = kLastSecond;
  const std::int64_t days = s / 86400;
  const int secOfDay = int(s % 86400);
  // Civil date from a day count, in eras of 400 years that start on 1 March,
  // so that the leap day is the last day of a year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const int dayOfEra = int(z - era * 146097);
  const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0, and five of them span 153 days: day 250 of the year gives mp 8
  // and day 6, so 6 November. An mp of 10 or 11 is January or February, which belongs to the next
  // calendar year.
  const int mp = (5 * dayOfYear + 2) / 153;
  const int day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int month = mp < 10 ? mp + 3 : mp - 9;
  const int year = int(era * 400 + yearOfEra + (month <= 2 ? 1 : 0));

  Copy3(kDays + 3 * int((days + 4) % 7), out);  // 1 January 1970 was a Thursday
  out[3] = ',';
  out[4] = ' ';
  Two(day, out + 5);
  out[7] = ' ';
  Copy3(kMonths + 3 * (month - 1), out + 8);
  out[11] = ' ';
  Two(year / 100, out + 12);
  Two(year % 100, out + 14);
  out[16] = ' ';
  Two(secOfDay / 3600, out + 17);
  out[19] = ':';
  Two(secOfDay / 60 % 60, out + 20);
  out[22] = ':';
  Two(secOfDay % 60, out + 23);
  Copy3(" GM", out + 25);
  out[28] = 'T';
}
