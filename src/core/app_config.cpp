/*
 * Turns the service's profile JSON into an AppConfigResp and turns that record back into an
 * ordered JSON tree. Decoding walks the document key by key through the read helpers, and each
 * helper leaves its field at the default when the key is missing or holds the wrong type. A nested
 * record becomes an engaged optional only when its key holds an object. A list is kept as an
 * optional, so a list sent empty stays distinct from one never sent. The decoder takes the
 * document by value so that the two large trees can be moved out of it. The encoder writes keys in
 * a fixed order, writes null for an unset optional list, and leaves out several keys when their
 * value is empty, zero or false.
 */
#include "core/app_config.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quillnet {
namespace {

// The returned pointer refers into `obj` and stays valid only while `obj` is unchanged. A
// non-object or a missing key gives null, so callers test the pointer before reading through it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void readI64(const Json& o, std::string_view key, int64_t& out) {
  readInt(o, key, out);
}

// Any JSON number is accepted, integer or floating; a string or other type leaves `out` at its
// previous value.
void readDouble(const Json& o, std::string_view key, double& out) {
  const Json* v = member(o, key);
  if (v && v->is_number()) out = v->get<double>();
}

// A list of records: none when the key holds no array, so that a list sent empty stays
// distinguishable from one never sent.
template <class T, class F>
std::optional<std::vector<T>> readObjects(const Json& o, std::string_view key, F decodeOne) {
  const Json* v = member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->size());
  // Elements that are not objects are skipped silently, so the result can be shorter than the
  // array: [{…}, 5, {…}] yields two records.
  for (const auto& e : *v) {
    if (e.is_object()) out.push_back(decodeOne(e));
  }
  return out;
}

// Engages `out` only when the key holds a value `read` accepts: a list sent empty becomes an
// engaged empty list, a missing, null or mistyped one stays unset.
template <class T>
void readOptional(const Json& o, std::string_view key, std::optional<T>& out,
                  bool (*read)(const Json&, std::string_view, T&)) {
  // `out` is assigned only on success, so an `out` that is already engaged keeps its old value
  // when the key is unusable.
  T value;
  if (read(o, key, value)) out = std::move(value);
}

// Any key that is absent leaves its field at the default: an empty string or a zero timestamp.
BoundDevice decodeDevice(const Json& o) {
  BoundDevice d;
  readString(o, "hwid", d.HWID);
  readString(o, "app", d.App);
  readString(o, "os", d.OS);
  readString(o, "label", d.Label);
  readI64(o, "first_seen", d.FirstSeen);
  readI64(o, "last_seen", d.LastSeen);
  return d;
}

PricingPeriod decodePeriod(const Json& o) {
  PricingPeriod p;
  readI64(o, "days", p.Days);
  readString(o, "title", p.Title);
  readString(o, "bonus", p.Bonus);
  // Prices stays unset unless "prices" holds a map that readIntMap accepts, which lets the encoder
  // write null for it again.
  readOptional(o, "prices", p.Prices, readIntMap);
  readDouble(o, "price_usd", p.PriceUSD);
  readI64(o, "price_stars", p.PriceStars);
  readString(o, "pay_url", p.PayURL);
  return p;
}

Plan decodePlan(const Json& o) {
  Plan p;
  readI64(o, "days", p.Days);
  readString(o, "title", p.Title);
  readString(o, "bonus", p.Bonus);
  readI64(o, "price", p.Price);
  readI64(o, "devices", p.Devices);
  readString(o, "pay_url", p.PayURL);
  return p;
}

}  // namespace

// The list is wrapped in a one-key object so that readObjects can be reused. A non-array gives an
// empty vector, so here absent and empty come out the same.
std::vector<BoundDevice> decodeBoundDevices(const Json& list) {
  return readObjects<BoundDevice>(Json{{"l", list}}, "l", decodeDevice)
      .value_or(std::vector<BoundDevice>{});
}

// `d` is modified: singbox_config and the xray_outbounds elements are moved out of it, so they
// must be read last from it. A non-object yields a default record.
AppConfigResp decodeAppConfigJson(Json d) {
  AppConfigResp p;
  if (!d.is_object()) return p;
  readBool(d, "beta", p.Beta);
  readString(d, "lang", p.Lang);
  readString(d, "status", p.Status);
  readString(d, "username", p.Username);
  readI64(d, "expire_ts", p.ExpireTS);
  readI64(d, "days_left", p.DaysLeft);
  readI64(d, "devices_limit", p.DevicesLimit);
  p.BoundDevices = readObjects<BoundDevice>(d, "bound_devices", decodeDevice);
  readString(d, "renew_url", p.RenewURL);
  readString(d, "cabinet_url", p.CabinetURL);
  readString(d, "offer_url", p.OfferURL);
  // The record is engaged as soon as the key holds an object, even one with none of the inner
  // keys.
  if (const Json* s = member(d, "subscription"); s && s->is_object()) {
    SubscriptionInfo si;
    readBool(*s, "active", si.Active);
    readString(*s, "card_label", si.CardLabel);
    readI64(*s, "amount", si.Amount);
    readI64(*s, "days", si.Days);
    p.Subscription = si;
  }
  if (const Json* l = member(d, "loyalty"); l && l->is_object()) {
    LoyaltyInfo li;
    readString(*l, "tier", li.Tier);
    readString(*l, "title_ru", li.TitleRu);
    readString(*l, "title_en", li.TitleEn);
    readI64(*l, "paid_days", li.PaidDays);
    readI64(*l, "bonus_devices", li.BonusDevices);
    readI64(*l, "renewal_bonus_days", li.RenewalBonusDays);
    p.Loyalty = li;
  }
  readBool(d, "trust_available", p.TrustAvailable);
  if (const Json* y = member(d, "year_upgrade"); y && y->is_object()) {
    YearUpgradeQuote q;
    readBool(*y, "eligible", q.Eligible);
    readI64(*y, "from_days", q.FromDays);
    readI64(*y, "upgrade_days", q.UpgradeDays);
    readI64(*y, "devices", q.Devices);
    readI64(*y, "year_price_rub", q.YearPrice);
    readI64(*y, "pay_rub", q.PayRub);
    readI64(*y, "credit_rub", q.CreditRub);
    readI64(*y, "bonus_days", q.BonusDays);
    readString(*y, "label_ru", q.LabelRu);
    readString(*y, "pay_url", q.PayURL);
    p.YearUpgrade = q;
  }
  // ServerLoads is a plain map, so absent and empty decode alike; the encoder omits it when empty.
  readIntMap(d, "server_loads", p.ServerLoads);
  readString(d, "tg_proxy_url", p.TgProxyURL);
  readOptional(d, "backup_endpoints", p.BackupEndpoints, readStringList);
  readOptional(d, "links", p.Links, readStringList);
  // The two large trees are moved out of the document, not copied: with a thousand servers
  // they are most of it.
  if (auto s = d.find("singbox_config"); s != d.end() && s->is_object()) {
    // `d` is non-const here, so find gives a mutable element that can be moved out instead of
    // copied.
    p.SingboxConfig = std::move(*s);
  }
  readString(d, "error", p.Error);
  readI64(d, "limit", p.Limit);
  readBool(d, "from_cache", p.FromCache);
  // UserID is engaged only when readInt reports success, so an explicit 0 differs from a missing
  // key.
  if (int64_t uid = 0; readInt(d, "user_id", uid)) p.UserID = uid;
  if (const Json* pr = member(d, "pricing"); pr && pr->is_object()) {
    Pricing x;
    readOptional(*pr, "devices", x.Devices, readIntList);
    readI64(*pr, "current_devices", x.CurrentDevices);
    readString(*pr, "pay_base", x.PayBase);
    readString(*pr, "payment_provider", x.PaymentProvider);
    readBool(*pr, "recurring_available", x.RecurringAvailable);
    readBool(*pr, "single_plan", x.SinglePlan);
    readString(*pr, "currency", x.Currency);
    readString(*pr, "price_notice", x.PriceNotice);
    readString(*pr, "no_hike_note", x.NoHikeNote);
    x.Periods = readObjects<PricingPeriod>(*pr, "periods", decodePeriod);
    p.PricingInfo = std::move(x);
  }
  // Both are left out when empty, so sent-empty and never-sent need not be told apart.
  p.Plans = readObjects<Plan>(d, "plans", decodePlan).value_or(std::vector<Plan>{});
  // Iterating by non-const reference lets each object element be moved; non-object elements are
  // dropped.
  if (auto x = d.find("xray_outbounds"); x != d.end() && x->is_array()) {
    p.XrayOutbounds.reserve(x->size());
    for (Json& e : *x) {
      if (e.is_object()) p.XrayOutbounds.push_back(std::move(e));
    }
  }
  // The domains are read only from inside an object under "xray_route"; any other shape leaves
  // them unset.
  if (const Json* xr = member(d, "xray_route"); xr && xr->is_object()) {
    readOptional(*xr, "direct_domains", p.XrayDirectDomains, readStringList);
  }
  return p;
}

// On a parse failure or a non-object root, `out` is left untouched; on success it is replaced as a
// whole.
bool decodeAppConfigStrict(std::string_view text, AppConfigResp& out) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return false;
  out = decodeAppConfigJson(std::move(*parsed));
  return true;
}

// The success flag is ignored: on failure the default-constructed record is returned.
AppConfigResp decodeAppConfig(std::string_view text) {
  AppConfigResp p;
  decodeAppConfigStrict(text, p);
  return p;
}

// Every key is always written except label, which is dropped when empty.
OrderedJson encodeBoundDevice(const BoundDevice& d) {
  OrderedJson o = OrderedJson::object();
  o["hwid"] = d.HWID;
  o["app"] = d.App;
  o["os"] = d.OS;
  if (!d.Label.empty()) o["label"] = d.Label;
  o["first_seen"] = d.FirstSeen;
  o["last_seen"] = d.LastSeen;
  return o;
}

namespace {
// An engaged empty list gives [] and an unset one gives null, for example Links unset → "links":
// null.
template <class T>
OrderedJson listOrNull(const std::optional<std::vector<T>>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// active is always written; the other keys are written only when they are non-empty or non-zero.
OrderedJson encodeSubscription(const SubscriptionInfo& sub) {
  OrderedJson s = OrderedJson::object();
  s["active"] = sub.Active;
  if (!sub.CardLabel.empty()) s["card_label"] = sub.CardLabel;
  if (sub.Amount != 0) s["amount"] = sub.Amount;
  if (sub.Days != 0) s["days"] = sub.Days;
  return s;
}

// All six keys are always written, in this order, whatever their values.
OrderedJson encodeLoyalty(const LoyaltyInfo& l) {
  return OrderedJson{{"tier", l.Tier},
                     {"title_ru", l.TitleRu},
                     {"title_en", l.TitleEn},
                     {"paid_days", l.PaidDays},
                     {"bonus_devices", l.BonusDevices},
                     {"renewal_bonus_days", l.RenewalBonusDays}};
}

OrderedJson encodeYearUpgrade(const YearUpgradeQuote& y) {
  return OrderedJson{{"eligible", y.Eligible},        {"from_days", y.FromDays},
                     {"upgrade_days", y.UpgradeDays}, {"devices", y.Devices},
                     {"year_price_rub", y.YearPrice}, {"pay_rub", y.PayRub},
                     {"credit_rub", y.CreditRub},     {"bonus_days", y.BonusDays},
                     {"label_ru", y.LabelRu},         {"pay_url", y.PayURL}};
}

// prices is written as null when unset. price_usd is dropped when it is zero or not finite, since
// NaN and infinity have no JSON number form.
OrderedJson encodePricingPeriod(const PricingPeriod& q) {
  OrderedJson e = OrderedJson::object();
  e["days"] = q.Days;
  e["title"] = q.Title;
  e["bonus"] = q.Bonus;
  if (q.Prices) {
    OrderedJson prices = OrderedJson::object();
    for (const auto& [k, v] : *q.Prices) prices[k] = v;
    e["prices"] = std::move(prices);
  } else {
    e["prices"] = nullptr;
  }
  if (q.PriceUSD != 0 && std::isfinite(q.PriceUSD)) e["price_usd"] = q.PriceUSD;
  if (q.PriceStars != 0) e["price_stars"] = q.PriceStars;
  if (!q.PayURL.empty()) e["pay_url"] = q.PayURL;
  return e;
}

// devices and periods become null when unset; the two booleans appear only when true.
OrderedJson encodePricing(const Pricing& x) {
  OrderedJson pr = OrderedJson::object();
  pr["devices"] = listOrNull(x.Devices);
  pr["current_devices"] = x.CurrentDevices;
  pr["pay_base"] = x.PayBase;
  if (!x.PaymentProvider.empty()) pr["payment_provider"] = x.PaymentProvider;
  if (x.RecurringAvailable) pr["recurring_available"] = true;
  if (x.SinglePlan) pr["single_plan"] = true;
  if (!x.Currency.empty()) pr["currency"] = x.Currency;
  if (!x.PriceNotice.empty()) pr["price_notice"] = x.PriceNotice;
  if (!x.NoHikeNote.empty()) pr["no_hike_note"] = x.NoHikeNote;
  if (!x.Periods) {
    pr["periods"] = nullptr;
  } else {
    OrderedJson periods = OrderedJson::array();
    for (const auto& q : *x.Periods) periods.push_back(encodePricingPeriod(q));
    pr["periods"] = std::move(periods);
  }
  return pr;
}

OrderedJson encodePlan(const Plan& q) {
  return OrderedJson{{"days", q.Days},   {"title", q.Title},     {"bonus", q.Bonus},
                     {"price", q.Price}, {"devices", q.Devices}, {"pay_url", q.PayURL}};
}
}  // namespace

// The key order here sets the order in the output. A profile decoded from "links": [] writes
// "links": [] again, and one with no "links" key writes "links": null.
OrderedJson encodeAppConfig(const AppConfigResp& p) {
  OrderedJson o = OrderedJson::object();
  o["beta"] = p.Beta;
  if (!p.Lang.empty()) o["lang"] = p.Lang;
  o["status"] = p.Status;
  o["username"] = p.Username;
  o["expire_ts"] = p.ExpireTS;
  o["days_left"] = p.DaysLeft;
  o["devices_limit"] = p.DevicesLimit;
  if (p.BoundDevices) {
    OrderedJson devs = OrderedJson::array();
    for (const auto& d : *p.BoundDevices) devs.push_back(encodeBoundDevice(d));
    o["bound_devices"] = std::move(devs);
  } else {
    o["bound_devices"] = nullptr;
  }
  o["renew_url"] = p.RenewURL;
  if (!p.CabinetURL.empty()) o["cabinet_url"] = p.CabinetURL;
  if (!p.OfferURL.empty()) o["offer_url"] = p.OfferURL;
  if (p.Subscription) o["subscription"] = encodeSubscription(*p.Subscription);
  if (p.Loyalty) o["loyalty"] = encodeLoyalty(*p.Loyalty);
  if (p.TrustAvailable) o["trust_available"] = true;
  if (p.YearUpgrade) o["year_upgrade"] = encodeYearUpgrade(*p.YearUpgrade);
  // server_loads is omitted entirely when the map is empty, unlike the optional lists, which
  // become null.
  if (!p.ServerLoads.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : p.ServerLoads) m[k] = v;
    o["server_loads"] = std::move(m);
  }
  o["tg_proxy_url"] = p.TgProxyURL;
  o["backup_endpoints"] = listOrNull(p.BackupEndpoints);
  o["links"] = listOrNull(p.Links);
  // The generic trees keep ascending keys: converting copies them in their sorted order.
  o["singbox_config"] = p.hasSingboxConfig() ? OrderedJson(p.SingboxConfig) : OrderedJson(nullptr);
  o["error"] = p.Error;
  o["limit"] = p.Limit;
  if (p.FromCache) o["from_cache"] = true;
  // user_id is written whenever it is engaged, including a value of 0.
  if (p.UserID) o["user_id"] = *p.UserID;
  if (p.PricingInfo) o["pricing"] = encodePricing(*p.PricingInfo);
  if (!p.Plans.empty()) {
    OrderedJson plans = OrderedJson::array();
    for (const auto& q : p.Plans) plans.push_back(encodePlan(q));
    o["plans"] = std::move(plans);
  }
  // Each stored outbound is copied into the ordered tree; the key is omitted when there are none.
  if (!p.XrayOutbounds.empty()) {
    OrderedJson xs = OrderedJson::array();
    for (const auto& x : p.XrayOutbounds) xs.push_back(OrderedJson(x));
    o["xray_outbounds"] = std::move(xs);
  }
  // xray_route is always written as an object, and its direct_domains is null when the list was
  // never sent.
  o["xray_route"] = OrderedJson{{"direct_domains", listOrNull(p.XrayDirectDomains)}};
  return o;
}

}  // namespace quillnet
