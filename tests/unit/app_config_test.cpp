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
  EXPECT_EQ(p.BoundDevices.size(), 1u);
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
  EXPECT_TRUE(p.BoundDevices.empty());
  EXPECT_FALSE(p.Subscription.has_value());
  EXPECT_TRUE(p.ServerLoads.empty());
  EXPECT_TRUE(p.BackupEndpoints.empty());
  EXPECT_FALSE(p.hasSingboxConfig());
  EXPECT_FALSE(p.UserID.has_value());
  ASSERT_TRUE(p.PricingInfo.has_value());
  EXPECT_TRUE(p.PricingInfo->Devices.empty());
  EXPECT_EQ(p.PricingInfo->CurrentDevices, 2);
  ASSERT_EQ(p.PricingInfo->Periods.size(), 1u);
  EXPECT_EQ(p.PricingInfo->Periods[0].Prices.at("rub"), 100);
  EXPECT_DOUBLE_EQ(p.PricingInfo->Periods[0].PriceUSD, 1.5);
  ASSERT_EQ(p.XrayOutbounds.size(), 1u);
  EXPECT_TRUE(p.XrayDirectDomains.empty());
}

TEST(AppConfig, NonObjectsAndBrokenTextGiveAnEmptyRecord) {
  AppConfigResp out;
  for (const char* text : {"", "[1,2]", "\"s\"", "{\"status\": \"a\xff\"}", "{\"status\":"}) {
    EXPECT_FALSE(decodeAppConfigStrict(text, out)) << text;
    EXPECT_EQ(decodeAppConfig(text).Status, "") << text;
  }
}
