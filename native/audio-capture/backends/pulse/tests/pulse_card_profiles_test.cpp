/*
 * Tests how card records become details and when CardProfiles reports a switch. CardRecord builds
 * a pa_card_info without a server, and update passes it through detailsOf into the CardProfiles
 * under test. The steps of the second test build on each other, since each update changes what the
 * next is compared with.
 */
#include "backends/pulse/card_profiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace mivex {
namespace {

// A card record as the server hands it in a card info reply.
class CardRecord {
 public:
  CardRecord(uint32_t index, const char* name, const char* description, const char* active)
      : props_(pa_proplist_new(), pa_proplist_free) {
    // Without a description the property stays unset, which must read as an empty text.
    if (description) pa_proplist_sets(props_.get(), PA_PROP_DEVICE_DESCRIPTION, description);
    profile_.name = active;
    info_.index = index;
    info_.name = name;
    info_.proplist = props_.get();
    // info_ points into this object's own members, so the record must outlive every use of info().
    info_.active_profile2 = active ? &profile_ : nullptr;
  }
  const pa_card_info& info() const { return info_; }
  // Servers before profile2 fill only the old field.
  CardRecord& onlyOldProfileField() {
    oldProfile_.name = profile_.name;
    info_.active_profile = &oldProfile_;
    info_.active_profile2 = nullptr;
    return *this;
  }

 private:
  std::unique_ptr<pa_proplist, void (*)(pa_proplist*)> props_;
  pa_card_profile_info2 profile_{};
  pa_card_profile_info oldProfile_{};
  pa_card_info info_{};
};

std::optional<DeviceEvent> update(CardProfiles& cards, const CardRecord& record) {
  // The EXPECT does not stop the test, so the return below still has to handle missing details.
  auto details = detailsOf(record.info());
  EXPECT_TRUE(details);
  return details ? cards.update(*details) : std::nullopt;
}

TEST(CardDetails, ReadsNameDescriptionAndActiveProfile) {
  // The record is a temporary that is gone after this statement, so the checks below read only
  // what details itself holds.
  auto details = detailsOf(CardRecord(7, "bluez_card.1", "Headset", "a2dp-sink").info());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->index, 7u);
  EXPECT_EQ(details->name, "bluez_card.1");
  EXPECT_EQ(details->description, "Headset");
  EXPECT_EQ(details->activeProfile, "a2dp-sink");

  details = detailsOf(CardRecord(7, "c", nullptr, "hfp").onlyOldProfileField().info());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->activeProfile, "hfp");
  EXPECT_EQ(details->description, "");
  details = detailsOf(CardRecord(7, "c", "C", nullptr).info());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->activeProfile, "") << "a card with no profile active (off)";
  // A record without a name gives no details, whatever else it carries.
  EXPECT_FALSE(detailsOf(CardRecord(7, nullptr, "C", "x").info()));
}

TEST(CardProfiles, OnlyAChangeOfAKnownCardsProfileIsASwitch) {
  CardProfiles cards;
  EXPECT_FALSE(update(cards, CardRecord(1, "bluez_card.1", "Headset", "a2dp-sink")))
      << "the first record only teaches the profile";
  EXPECT_FALSE(update(cards, CardRecord(2, "alsa_card.0", "Built-in", "analog-stereo")));
  EXPECT_FALSE(update(cards, CardRecord(1, "bluez_card.1", "Headset", "a2dp-sink")))
      << "a change of volume or ports keeps the profile";

  auto change = update(cards, CardRecord(1, "bluez_card.1", "Headset", "headset-head-unit"));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->change, DeviceEvent::Change::profileChanged);
  EXPECT_EQ(change->name, "bluez_card.1");
  EXPECT_EQ(change->description, "Headset");
  EXPECT_EQ(change->oldProfile, "a2dp-sink");
  EXPECT_EQ(change->newProfile, "headset-head-unit");

  // The old profile expected here shows that the switch before was remembered, not just reported.
  change = update(cards, CardRecord(1, "bluez_card.1", "Headset", "a2dp-sink"));
  ASSERT_TRUE(change) << "and back";
  EXPECT_EQ(change->oldProfile, "headset-head-unit");
  EXPECT_EQ(change->newProfile, "a2dp-sink");

  // A removed card's index may come back as another card.
  cards.forget(1);
  // Had index 1 not been forgotten, going from a2dp-sink to mono-input would count as a switch.
  EXPECT_FALSE(update(cards, CardRecord(1, "usb_card", "USB", "mono-input")));
  cards.clear();
  // Card 2 was last seen with analog-stereo, so "off" passes as a first record only because
  // clear() dropped that.
  EXPECT_FALSE(update(cards, CardRecord(2, "alsa_card.0", "Built-in", "off")))
      << "a new connection learns anew";
}

}  // namespace
}  // namespace mivex
