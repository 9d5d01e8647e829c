#pragma once
// The subscription profile as the service sends it, and its encoding for the page.
// Decoding takes every field it can: a value of the wrong type leaves that field empty.
// Encoding keeps the declared key order and drops the keys that are omitted when empty.
// Lists and maps written even when empty are optional: one the service sent empty comes
// back as [] or {}, one it never sent (or sent as null) as null, as its Go encoder does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quillnet {

struct BoundDevice {
  std::string HWID;
  std::string App;
  std::string OS;
  std::string Label;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
};

struct SubscriptionInfo {
  bool Active = false;
  std::string CardLabel;
  int64_t Amount = 0;
  int64_t Days = 0;
};

struct LoyaltyInfo {
  std::string Tier;
  std::string TitleRu;
  std::string TitleEn;
  int64_t PaidDays = 0;
  int64_t BonusDevices = 0;
  int64_t RenewalBonusDays = 0;
};

struct YearUpgradeQuote {
  bool Eligible = false;
  int64_t FromDays = 0;
  int64_t UpgradeDays = 0;
  int64_t Devices = 0;
  int64_t YearPrice = 0;
  int64_t PayRub = 0;
  int64_t CreditRub = 0;
  int64_t BonusDays = 0;
  std::string LabelRu;
  std::string PayURL;
};

struct PricingPeriod {
  int64_t Days = 0;
  std::string Title;
  std::string Bonus;
  std::optional<std::map<std::string, int64_t>> Prices;
  double PriceUSD = 0;
  int64_t PriceStars = 0;
  std::string PayURL;
};

struct Pricing {
  std::optional<std::vector<int64_t>> Devices;
  int64_t CurrentDevices = 0;
  std::string PayBase;
  std::string PaymentProvider;
  bool RecurringAvailable = false;
  bool SinglePlan = false;
  std::string Currency;
  std::string PriceNotice;
  std::string NoHikeNote;
  std::optional<std::vector<PricingPeriod>> Periods;
};

struct Plan {
  int64_t Days = 0;
  std::string Title;
  std::string Bonus;
  int64_t Price = 0;
  int64_t Devices = 0;
  std::string PayURL;
};

struct AppConfigResp {
  bool Beta = false;
  std::string Lang;
  std::string Status;
  std::string Username;
  int64_t ExpireTS = 0;
  int64_t DaysLeft = 0;
  int64_t DevicesLimit = 0;
  std::optional<std::vector<BoundDevice>> BoundDevices;
  std::string RenewURL;
  std::string CabinetURL;
  std::string OfferURL;
  std::optional<SubscriptionInfo> Subscription;
  std::optional<LoyaltyInfo> Loyalty;
  bool TrustAvailable = false;
  std::optional<YearUpgradeQuote> YearUpgrade;
  std::map<std::string, int64_t> ServerLoads;
  std::string TgProxyURL;
  std::optional<std::vector<std::string>> BackupEndpoints;
  std::optional<std::vector<std::string>> Links;
  Json SingboxConfig;  // an object when present; null when absent
  std::string Error;
  int64_t Limit = 0;
  bool FromCache = false;
  std::optional<int64_t> UserID;
  std::optional<Pricing> PricingInfo;  // key "pricing"
  std::vector<Plan> Plans;
  std::vector<Json> XrayOutbounds;                            // objects
  std::optional<std::vector<std::string>> XrayDirectDomains;  // "xray_route"."direct_domains"

  bool hasSingboxConfig() const { return SingboxConfig.is_object(); }
};

// The items of a list that may never have been set.
template <class T>
const std::vector<T>& itemsOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// Decodes a reply body. Text that is not a JSON object yields an empty record.
AppConfigResp decodeAppConfig(std::string_view text);
AppConfigResp decodeAppConfigJson(Json doc);
// Reports whether the text decoded as a JSON object at all.
bool decodeAppConfigStrict(std::string_view text, AppConfigResp& out);

OrderedJson encodeAppConfig(const AppConfigResp& p);
OrderedJson encodeBoundDevice(const BoundDevice& d);
std::vector<BoundDevice> decodeBoundDevices(const Json& list);

}  // namespace quillnet
