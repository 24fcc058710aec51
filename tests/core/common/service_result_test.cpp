/*
 * Pins the mapping between the result names used by the services and their numeric codes, in both
 * directions. A service_error_t turns a name into a code and keeps the message beside it, and
 * service_result_name goes back from code to name. Names that are not in the table become code 4,
 * and codes that are not in it become an empty name.
 */
#include "core/common/service_result.h"

#include <gtest/gtest.h>

namespace cc = Core_Common;

namespace {

// Every name the services send, in code order.
TEST(ServiceResult, FullTableRoundTrip) {
    // The position in this array is the code, so inserting or reordering a name shifts the codes
    // after it. The loop bound of 24 has to follow the number of entries.
    const char* const names[] = {"OK",
                                 "MAINTENANCE",
                                 "BUSY",
                                 "CONNECT_FAILED",
                                 "PROTOCOL_ERROR",
                                 "EXCEPTION",
                                 "NO_RECORD",
                                 "SITE_AUTH_FAILED",
                                 "USERNAME_INVALID",
                                 "USERNAME_EXISTED",
                                 "EMAIL_INVALID",
                                 "EMAIL_EXISTED",
                                 "PASSWORD_INVALID",
                                 "INVALID_PASSWORD",
                                 "INVALID_SECURITY_ANSWER",
                                 "INVALID_VERIFICATION_STRING",
                                 "GENERATED_RECENTLY",
                                 "INVALID_PASSWORD_NEED_VALIDATECODE",
                                 "NEED_VALIDATECODE",
                                 "OUT_OF_DATE",
                                 "INVALID_SESSION",
                                 "POLICY",
                                 "SUPERVISE",
                                 "ACCESS_DENIED"};
    for (int code = 0; code < 24; ++code) {
        SCOPED_TRACE(names[code]);
        EXPECT_EQ(names[code], cc::service_result_name(code));
        EXPECT_EQ(code, cc::service_error_t(names[code], L"").code);
    }
    // The constants are tied to the table positions separately, as the loop compares plain numbers
    // only.
    EXPECT_EQ(cc::SERVICE_ACCESS_DENIED, 23);
    EXPECT_EQ(cc::SERVICE_INVALID_PASSWORD, 13);
}

TEST(ServiceResult, NamesMapToCodesAndBack) {
    struct Case {
        const char* name;
        int code;
    };
    // Matching is exact and case-sensitive: "ok" yields 4, PROTOCOL_ERROR, and not success.
    // PASSWORD_INVALID and INVALID_PASSWORD are two different results, 12 and 13.
    const Case cases[] = {{"OK", 0},         {"BUSY", 2},     {"PASSWORD_INVALID", 12}, {"INVALID_PASSWORD", 13},
                          {"ACCESS_DENIED", 23}, {"ok", 4},   {"access_denied", 4},     {"", 4},
                          {"NOT_A_RESULT", 4}};
    for (const Case& c : cases) {
        const cc::service_error_t e(c.name, L"msg");
        EXPECT_EQ(c.code, e.code) << c.name;
        EXPECT_EQ(L"msg", e.message);
    }
    EXPECT_EQ("OK", cc::service_result_name(0));
    EXPECT_EQ("INVALID_PASSWORD_NEED_VALIDATECODE", cc::service_result_name(17));
    EXPECT_EQ("ACCESS_DENIED", cc::service_result_name(23));
    // The first code past the end and the first below zero: both give an empty name.
    EXPECT_EQ("", cc::service_result_name(24));
    EXPECT_EQ("", cc::service_result_name(-1));
    const cc::service_error_t copy(cc::service_error_t("POLICY", L"restricted"));
    EXPECT_EQ(21, copy.code);
    EXPECT_EQ(L"restricted", copy.message);
}

}  // namespace
