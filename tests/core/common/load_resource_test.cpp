/*
 * Resource lookups go through a replaceable provider; a fake one records what it was asked, to
 * check the arguments passed on and that the caller's string changes only on success.
 */
#include "core/common/load_resource.h"

#include "platform/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class TableProvider : public platform::ResourceProvider {
public:
    bool find_resource(const std::string& module, const std::string& type, const std::string& id,
                       std::string& out) override {
        asked = module + "|" + type + "|" + id;
        if (type == "ZIP" && id == "144") {
            out = "package";
            return true;
        }
        if (type == "XML" && id == "109") {
            out.clear();  // present but empty
            return true;
        }
        // Writing here before returning false shows whether the loader passes a failed lookup's
        // output on to the caller.
        out = "garbage";  // a provider that scribbles before failing
        return false;
    }
    std::string asked;
};

TEST(LoadResource, AnswersThroughTheProviderAndKeepsOutOnFailure) {
    TableProvider provider;
    platform::set_resource_provider(&provider);
    std::string out = "old";
    EXPECT_TRUE(Core_Common::load_resource(nullptr, 144, "ZIP", out));
    EXPECT_EQ("package", out);
    // A null module reaches the provider as an empty string, and the number 144 as decimal text.
    EXPECT_EQ("|ZIP|144", provider.asked);

    out = "old";
    EXPECT_FALSE(Core_Common::load_resource("/some/program", 109, "XML", out));  // empty counts as missing
    EXPECT_EQ("old", out);
    EXPECT_EQ("/some/program|XML|109", provider.asked);
    EXPECT_FALSE(Core_Common::load_resource("", "LOGO", "PNG", out));
    EXPECT_EQ("old", out);
    // The provider is a local object, so it is unregistered before it goes out of scope.
    platform::set_resource_provider(nullptr);
}

}  // namespace
