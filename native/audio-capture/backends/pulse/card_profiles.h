#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace mivex {

struct CardDetails {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string activeProfile;  // empty: the card has none active
};

// What a card record of the server becomes; nullopt for a record without a name.
std::optional<CardDetails> detailsOf(const pa_card_info& info);

// The active profile of each of the server's cards, learnt from its card records: a
// record whose profile differs from the one its card had is a switch. On the events
// thread only.
class CardProfiles {
 public:
  // The switch this record tells; none for the first record of a card.
  std::optional<DeviceEvent> update(CardDetails card);
  void forget(uint32_t index) { cards_.erase(index); }
  void clear() { cards_.clear(); }

 private:
  std::map<uint32_t, CardDetails> cards_;
};

}  // namespace mivex
