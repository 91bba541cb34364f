/*
 * Turns PulseAudio card records into details of our own and finds profile switches by comparing
 * each record with the one stored under the same card index. The stored copy is brought up to date
 * whether or not a switch is reported.
 */
#include "backends/pulse/card_profiles.h"

#include <utility>

namespace mivex {

std::optional<CardDetails> detailsOf(const pa_card_info& info) {
  if (!info.name) return std::nullopt;
  const char* description =
      info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_DEVICE_DESCRIPTION) : nullptr;
  // Prefers active_profile2 and falls back to the older field; with no name in either, the profile
  // is empty.
  const char* profile =
      info.active_profile2 && info.active_profile2->name ? info.active_profile2->name
      : info.active_profile && info.active_profile->name ? info.active_profile->name
                                                         : "";
  return CardDetails{info.index, info.name, description ? description : "", profile};
}

std::optional<DeviceEvent> CardProfiles::update(CardDetails card) {
  // Stores a copy, so card stays whole for the comparison and the event below.
  auto [at, isNew] = cards_.try_emplace(card.index, card);
  if (isNew) return std::nullopt;
  std::string old = std::exchange(at->second.activeProfile, card.activeProfile);
  at->second.name = card.name;
  at->second.description = card.description;
  if (old == card.activeProfile) return std::nullopt;
  DeviceEvent event;
  event.change = DeviceEvent::Change::profileChanged;
  event.name = std::move(card.name);
  event.description = std::move(card.description);
  event.oldProfile = std::move(old);
  event.newProfile = std::move(card.activeProfile);
  return event;
}

}  // namespace mivex
