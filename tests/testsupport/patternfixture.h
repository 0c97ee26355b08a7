// The frame of the pattern and warp tests: the noise tables and pattern
// generators set up, one pattern header zeroed and initialised for each test
// (its fields destroyed after it), and a per-thread data over an empty scene
// to evaluate it with.
#ifndef QEL_TESTS_TESTSUPPORT_PATTERNFIXTURE_H
#define QEL_TESTS_TESTSUPPORT_PATTERNFIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "backend/math/vector.h"
#include "backend/pattern/noise.h"
#include "backend/pattern/pattern.h"
#include "backend/pattern/warp.h"
#include "backend/render/ray.h"
#include "backend/scene/scenedata.h"
#include "backend/scene/threaddata.h"

namespace qel_test
{

class PatternTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qel::Initialize_Noise();
        qel::InitializePatternGenerators();
        scene = std::make_shared<qel::SceneData>();
        thread = std::make_unique<qel::SceneThreadData>(scene);
        std::memset(&pattern, 0, sizeof(pattern));
        qel::Init_TPat_Fields(&pattern);
    }
    void TearDown() override { qel::Destroy_TPat_Fields(&pattern); }

    // The pattern's value at the point as a pattern of the given kind.
    double Raw(unsigned short type, const qel::Vector3d& p, const qel::Intersection* hit = nullptr,
               const qel::Ray* ray = nullptr)
    {
        pattern.type = type;
        return qel::Evaluate_TPat(&pattern, p.data(), hit, ray, thread.get());
    }

    // Appends a new warp of the type at the tail of the pattern's list.
    template <class T = qel::Warps_Struct> T* AddWarp(int type)
    {
        qel::Warps_Struct* warp = qel::Create_Warp(type);
        if (pattern.warps == nullptr)
            pattern.warps = warp;
        else
        {
            qel::Warps_Struct* tail = pattern.warps;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = warp;
            warp->prev = tail;
        }
        return static_cast<T*>(warp);
    }

    std::shared_ptr<qel::SceneData> scene;
    std::unique_ptr<qel::SceneThreadData> thread;
    qel::Pattern_Struct pattern;
};

} // namespace qel_test

#endif
