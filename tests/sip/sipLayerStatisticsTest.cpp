// The sip layer's statistics: the last established call and the set-up times of one dialog or
// the latest measured by any.
#include "sipLayerTestUtil.h"

#include "sip/stack/SipConnection.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vq;
using namespace vq::siplayertest;

namespace {

std::string stat(sip& layer, const std::string& name)
{
    std::string out;
    return layer.getStats(out, name) ? out : std::string("<false>");
}

std::string handleText(SipConnection* dialog)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", dialog->GetHandle());
    return text;
}

} // namespace

TEST(SipLayerStatisticsTest, ListsItsNamesAfterTheBaseAndAnswersTheLastSession)
{
    layerStack s;
    std::string base;
    ASSERT_TRUE(s.layer.protocol::getStats(base, ""));
    EXPECT_EQ(stat(s.layer, ""), base + "\nLast_Session\nTime_To_ACK\nTime_To_BYE\nTime_To_100\nTime_To_18X\nTime_To_200");
    EXPECT_EQ(stat(s.layer, "Last_Session"), "s:");
    // Without an endpoint there is no time to read.
    EXPECT_EQ(stat(s.layer, "Time_To_200"), "<false>");
    EXPECT_EQ(stat(s.layer, "No_Such_Statistic"), "<false>");
    s.layer.setLastSession("0000002A");
    EXPECT_EQ(stat(s.layer, "Last_Session"), "s:0000002A");
}

TEST(SipLayerStatisticsTest, TimesComeFromTheNamedDialogOrTheLatestMeasurement)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    EXPECT_EQ(stat(s.layer, "Time_To_200"), "0");
    auto ep = s.layer.getEndpoint();
    SipConnection* first = s.layer.placeCall("sip:bob@192.0.2.20:5070");
    SipConnection* second = s.layer.placeCall("sip:carol@192.0.2.20:5070");
    ASSERT_TRUE(first && second);
    ep->LockProcessing(-1);
    first->SetTimeTo200(40);
    second->SetTimeTo200(70);
    first->SetTimeTo100(5);
    second->SetTimeToAck(-1);   // kept as an unsigned 32-bit difference
    const std::string a = handleText(first), b = handleText(second);
    ep->UnlockProcessing();

    struct row {
        std::string name, value;
    };
    const row rows[] = {
        {"Time_To_200", "70"},
        {"Time_To_200+" + a, "40"},
        {"Time_To_200+" + b, "70"},
        {"Time_To_100", "5"},
        {"Time_To_100+" + b, "0"},
        {"Time_To_ACK", "4294967295"},
        {"Time_To_18X", "0"},
        {"Time_To_BYE+" + a, "0"},
        {"Time_To_200+FFFFFFF0", "70"},   // names no live dialog
        {"Time_To_200+xyz", "70"},
        {"Time_To_200+", "70"},
        {"Time_To_2000", "<false>"},
    };
    for (const row& r : rows)
        EXPECT_EQ(stat(s.layer, r.name), r.value) << r.name;
}
