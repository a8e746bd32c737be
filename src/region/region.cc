/*
 * Reads two device settings, the time zone and the locale's region, and treats a match in either
 * as pointing to Russia. Zones are looked up by exact identifier in a set built once; nothing is
 * cached between calls.
 */
#include "region/region.h"

#include <algorithm>
#include <cctype>

namespace dd::region {

const std::unordered_set<std::string>& russiaTimeZones() {
  static const std::unordered_set<std::string> zones = {
      "Europe/Kaliningrad", "Europe/Moscow",     "Europe/Kirov",     "Europe/Volgograd",
      "Europe/Astrakhan",   "Europe/Saratov",    "Europe/Ulyanovsk", "Europe/Samara",
      "Asia/Yekaterinburg", "Asia/Omsk",         "Asia/Novosibirsk", "Asia/Barnaul",
      "Asia/Tomsk",         "Asia/Novokuznetsk", "Asia/Krasnoyarsk", "Asia/Irkutsk",
      "Asia/Chita",         "Asia/Yakutsk",      "Asia/Khandyga",    "Asia/Vladivostok",
      "Asia/Ust-Nera",      "Asia/Magadan",      "Asia/Sakhalin",    "Asia/Srednekolymsk",
      "Asia/Kamchatka",     "Asia/Anadyr",
  };
  return zones;
}

void Region::getRegion(const bridge::CallPtr& call) const {
  const std::string timeZone = environment_->currentTimeZoneIdentifier();
  std::string country = environment_->currentLocaleRegionCode().value_or("");
  // Region codes are ASCII letters or digits.
  std::transform(country.begin(), country.end(), country.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // One match is enough: "Europe/Moscow" with "US" gives true, and so does "Europe/Berlin" with
  // "ru", which is "RU" by now. A locale without a region leaves "" here, so the zone alone
  // decides.
  const bool russia = russiaTimeZones().count(timeZone) > 0 || country == "RU";
  call->resolve(bridge::Json{
      {"russia", russia}, {"network", ""}, {"sim", ""}, {"tz", timeZone}, {"country", country}});
}

}  // namespace dd::region
