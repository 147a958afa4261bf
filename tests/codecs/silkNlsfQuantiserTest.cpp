#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "codecs/silk/silkQuantisers.h"
#include "codecs/silk/silkTables.h"

using namespace vq;

namespace {

struct nlsfCase {
    const char* name;
    float nlsf[16];
};

// Inputs that the stages cannot reach as they stand: crowded, reversed, against both ends.
const nlsfCase cases[] = {
    {"spread", {0.03f, 0.07f, 0.12f, 0.18f, 0.23f, 0.29f, 0.35f, 0.41f, 0.47f, 0.53f, 0.6f, 0.66f,
                   0.72f, 0.8f, 0.87f, 0.94f}},
    {"crowded", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                    0.5f, 0.5f, 0.5f}},
    {"reversed", {0.94f, 0.87f, 0.8f, 0.72f, 0.66f, 0.6f, 0.53f, 0.47f, 0.41f, 0.35f, 0.29f, 0.23f,
                     0.18f, 0.12f, 0.07f, 0.03f}},
    {"edges", {0.0001f, 0.0002f, 0.0003f, 0.0004f, 0.0005f, 0.9991f, 0.9992f, 0.9993f, 0.9994f,
                  0.9995f, 0.9996f, 0.9997f, 0.9998f, 0.9999f, 0.99995f, 0.99999f}},
};

TEST(SilkNlsfQuantiser, QuantisedNlsfsKeepTheCodebookSpacing)
{
    const nlsfCodebook* books[] = {&nlsfCodebookVoiced10, &nlsfCodebookUnvoiced10,
        &nlsfCodebookVoiced16, &nlsfCodebookUnvoiced16};
    for (const nlsfCodebook* cb : books) {
        const int order = cb->order;
        for (const nlsfCase& c : cases) {
            for (int survivors : {2, 16}) {
                SCOPED_TRACE(std::string(c.name) + " order " + std::to_string(order) + " survivors "
                    + std::to_string(survivors));
                float nlsf[16];
                std::memcpy(nlsf, c.nlsf, sizeof nlsf);
                float w[16];
                for (float& v : w)
                    v = 10.0f;
                const float prev[16] = {};
                int indices[10] = {};
                silk::msvqEncode(indices, nlsf, cb, prev, w, 0.002f, 0.1f, survivors, order, 0);
                for (int s = 0; s < cb->stageCount; ++s) {
                    EXPECT_GE(indices[s], 0);
                    EXPECT_LT(indices[s], cb->stages[s].vectorCount);
                }
                int q[16];
                for (int i = 0; i < order; ++i)
                    q[i] = static_cast<int>(std::lround(nlsf[i] * 32768.0f));
                EXPECT_GE(q[0], cb->minDeltaQ15[0]);
                for (int i = 1; i < order; ++i)
                    EXPECT_GE(q[i] - q[i - 1], cb->minDeltaQ15[i]) << i;
                EXPECT_GE(32768 - q[order - 1], cb->minDeltaQ15[order]);
            }
        }
    }
}

TEST(SilkNlsfQuantiser, AVectorOfTheCodebookComesBackClose)
{
    // The sum of the first vectors of every stage is a point the quantiser can reach exactly.
    const nlsfCodebook* cb = &nlsfCodebookVoiced16;
    const int zero[10] = {};
    float target[16];
    silk::msvqDecode(target, cb, zero, 16);
    float nlsf[16];
    std::memcpy(nlsf, target, sizeof nlsf);
    float w[16];
    silk::nlsfWeights(w, nlsf, 16);
    const float prev[16] = {};
    int indices[10];
    silk::msvqEncode(indices, nlsf, cb, prev, w, 0.0f, 0.0f, 16, 16, 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(nlsf[i], target[i], 0.002f) << i;
}

TEST(SilkNlsfQuantiser, WeightsFollowTheSpacing)
{
    const float x[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.85f, 0.9f};
    float w[10];
    silk::nlsfWeights(w, x, 10);
    EXPECT_NEAR(w[0], 20.0f, 1e-3f);  // 1/0.1 + 1/0.1
    EXPECT_NEAR(w[8], 40.0f, 1e-2f);  // 1/0.05 + 1/0.05
    EXPECT_NEAR(w[9], 30.0f, 1e-2f);  // 1/0.05 + 1/0.1
    // A spacing below the floor counts as the floor.
    const float tight[10] = {0.1f, 0.1f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.85f, 0.9f};
    silk::nlsfWeights(w, tight, 10);
    EXPECT_NEAR(w[0], 10.0f + 10000.0f, 0.5f);
}

}  // namespace
