/*
 * Checks how the service's app-config reply is turned into an AppConfigResp and encoded back to
 * JSON. decodeAppConfig is lenient: a member of the wrong type is left empty while the members
 * around it still decode. decodeAppConfigStrict also reports whether the text was a JSON object at
 * all. The round trips pin down the order of the output keys, how text is escaped, which members
 * are omitted, and where an empty list differs from null.
 */
#include <gtest/gtest.h>

#include "core/app_config.h"

using namespace quillnet;

TEST(AppConfig, RoundTripKeepsDeclaredOrderAndOmissions) {
  const std::string in = R"({
    "status": "active", "beta": true, "username": "u1", "expire_ts": 1767225600,
    "days_left": 12, "devices_limit": 3, "lang": "en",
    "bound_devices": [{"hwid": "desk-1", "app": "Quillnet-Desktop", "os": "Windows",
                       "first_seen": 1, "last_seen": 2}, "junk"],
    "renew_url": "https://r.example/?a=1&b=<2>",
    "subscription": {"active": false, "amount": 0},
    "server_loads": {"nl-1": 40, "de-1": 75},
    "backup_endpoints": ["https://b.example"],
    "singbox_config": {"outbounds": [{"type": "direct", "tag": "direct"}], "b": 1, "a": 2},
    "user_id": 42,
    "xray_outbounds": [{"protocol": "vless", "tag": "x1"}],
    "xray_route": {"direct_domains": ["ru"]},
    "unknown": {"kept": false}
  })";
  AppConfigResp p = decodeAppConfig(in);
  ASSERT_TRUE(p.BoundDevices.has_value());
  // The "junk" string in bound_devices is skipped, leaving only the one device object.
  EXPECT_EQ(p.BoundDevices->size(), 1u);
  EXPECT_EQ(
      encodeJson(encodeAppConfig(p)),
      R"({"beta":true,"lang":"en","status":"active","username":"u1","expire_ts":1767225600,)"
      R"("days_left":12,"devices_limit":3,"bound_devices":[{"hwid":"desk-1",)"
      R"("app":"Quillnet-Desktop","os":"Windows","first_seen":1,"last_seen":2}],)"
      R"("renew_url":"https://r.example/?a=1\u0026b=\u003c2\u003e",)"
      R"("subscription":{"active":false},"server_loads":{"de-1":75,"nl-1":40},)"
      R"("tg_proxy_url":"","backup_endpoints":["https://b.example"],"links":null,)"
      R"("singbox_config":{"a":2,"b":1,"outbounds":[{"tag":"direct","type":"direct"}]},)"
      R"("error":"","limit":0,"user_id":42,"xray_outbounds":[{"protocol":"vless","tag":"x1"}],)"
      R"("xray_route":{"direct_domains":["ru"]}})");
}

// Lists react to bad items in two ways: backup_endpoints [1, 2] and pricing devices [1, "two"]
// lose the whole list, while xray_outbounds [1, {...}] keeps its one object. days_left 1.5 becomes
// 0 rather than 1.
TEST(AppConfig, WrongTypesLeaveOnlyThoseFieldsEmpty) {
  AppConfigResp p = decodeAppConfig(R"({
    "beta": "yes", "status": 5, "username": "kept", "expire_ts": "soon", "days_left": 1.5,
    "bound_devices": {"not": "a list"}, "subscription": "x", "server_loads": {"a": "high"},
    "backup_endpoints": [1, 2], "singbox_config": "text", "user_id": null,
    "pricing": {"devices": [1, "two"], "current_devices": 2, "periods": [{"days": 30,
                "prices": {"rub": 100}, "price_usd": 1.5}]},
    "xray_outbounds": [1, {"tag": "ok"}], "xray_route": []
  })");
  EXPECT_FALSE(p.Beta);
  EXPECT_EQ(p.Status, "");
  EXPECT_EQ(p.Username, "kept");
  EXPECT_EQ(p.ExpireTS, 0);
  EXPECT_EQ(p.DaysLeft, 0);
  EXPECT_FALSE(p.BoundDevices.has_value());
  EXPECT_FALSE(p.Subscription.has_value());
  EXPECT_TRUE(p.ServerLoads.empty());
  EXPECT_FALSE(p.BackupEndpoints.has_value());
  EXPECT_FALSE(p.hasSingboxConfig());
  EXPECT_FALSE(p.UserID.has_value());
  ASSERT_TRUE(p.PricingInfo.has_value());
  EXPECT_FALSE(p.PricingInfo->Devices.has_value());
  EXPECT_EQ(p.PricingInfo->CurrentDevices, 2);
  const auto& periods = itemsOf(p.PricingInfo->Periods);
  ASSERT_EQ(periods.size(), 1u);
  // A missing prices map reads as an empty map here, so the lookup gives 0 instead of failing.
  EXPECT_EQ(periods[0].Prices.value_or(std::map<std::string, int64_t>{})["rub"], 100);
  EXPECT_DOUBLE_EQ(periods[0].PriceUSD, 1.5);
  ASSERT_EQ(p.XrayOutbounds.size(), 1u);
  EXPECT_FALSE(p.XrayDirectDomains.has_value());
}

// Empty text, an array, a bare string and a cut-off object all fail the strict decode, and the
// lenient decode gives a default record for each.
TEST(AppConfig, NonObjectsAndBrokenTextGiveAnEmptyRecord) {
  AppConfigResp out;
  for (const char* text : {"", "[1,2]", "\"s\"", "{\"status\":"}) {
    EXPECT_FALSE(decodeAppConfigStrict(text, out)) << text;
    EXPECT_EQ(decodeAppConfig(text).Status, "") << text;
  }
}

// The service's encoder writes a list or map it received empty as [] or {} and one it never
// set as null; the page tells "no devices" from "not reported" by that.
TEST(AppConfig, EmptyListsAndMapsComeBackAsSent) {
  struct Case {
    const char* in;    // members added to a minimal reply
    const char* want;  // what the encoded profile must contain
  };
  const Case cases[] = {
      {R"("bound_devices": [])", R"("bound_devices":[])"},
      {R"("bound_devices": null)", R"("bound_devices":null)"},
      {"", R"("bound_devices":null)"},
      {R"("backup_endpoints": [], "links": [])", R"("backup_endpoints":[],"links":[])"},
      {"", R"("backup_endpoints":null,"links":null)"},
      {R"("xray_route": {"direct_domains": []})", R"("xray_route":{"direct_domains":[]})"},
      {R"("xray_route": {})", R"("xray_route":{"direct_domains":null})"},
      {R"("pricing": {"devices": [], "periods": []})",
       R"("pricing":{"devices":[],"current_devices":0,"pay_base":"","periods":[]})"},
      {R"("pricing": {})",
       R"("pricing":{"devices":null,"current_devices":0,"pay_base":"","periods":null})"},
      {R"("pricing": {"periods": [{"days": 30, "prices": {}}, {"days": 90}]})",
       R"("periods":[{"days":30,"title":"","bonus":"","prices":{}},)"
       R"({"days":90,"title":"","bonus":"","prices":null}])"},
      // A whole-valued price is a float64 to the service and comes back as 5, not 5.0.
      {R"("pricing": {"periods": [{"days": 30, "price_usd": 5.0}]})", R"("price_usd":5})"},
  };
  for (const auto& c : cases) {
    // For example, the in "\"links\": []" gives {"status": "active", "links": []}, and an empty in
    // gives {"status": "active"} with no stray comma.
    std::string in = std::string(R"({"status": "active")") + (*c.in ? ", " : "") + c.in + "}";
    const std::string out = encodeJson(encodeAppConfig(decodeAppConfig(in)));
    // Searching for a substring, not comparing the whole output, lets each case check only its own
    // members.
    EXPECT_NE(out.find(c.want), std::string::npos) << c.in << "\n" << out;
  }
  // Lists left out when empty stay left out, sent or not.
  const std::string out = encodeJson(encodeAppConfig(
      decodeAppConfig(R"({"plans": [], "xray_outbounds": [], "server_loads": {}})")));
  // These three are omitted from the output whether or not they were sent.
  for (const char* key : {"\"plans\"", "\"xray_outbounds\"", "\"server_loads\""}) {
    EXPECT_EQ(out.find(key), std::string::npos) << key;
  }
}

TEST(AppConfig, InvalidUtf8CostsOnlyTheBadBytes) {
  AppConfigResp p;
  ASSERT_TRUE(decodeAppConfigStrict(
      "{\"username\":\"al\xff\xfeice\",\"status\":\"active\",\"singbox_config\":{}}", p));
  // Each of the two invalid bytes becomes one U+FFFD replacement character in UTF-8, and the
  // letters around them are kept.
  EXPECT_EQ(p.Username, "al\xEF\xBF\xBD\xEF\xBF\xBDice");
  EXPECT_EQ(p.Status, "active");
  // An empty object still counts as a sing-box config that was sent.
  EXPECT_TRUE(p.hasSingboxConfig());
}
