#include "lightgroup.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "backend/lighting/lightsource.h"
#include "backend/scene/objects.h"
#include "backend/shape/csg.h"
#include "testsupport/scriptedobject.h"

namespace
{

using qel::CSGUnion;
using qel::LightSource;
using qel::ObjectBase;
using qel_test::ScriptedObject;
using Lights = std::vector<LightSource*>;

struct Destroyer
{
    void operator()(ObjectBase* o) const { qel::Destroy_Object(o); }
};
using Owned = std::unique_ptr<ObjectBase, Destroyer>;

// A light group as the parser builds it, lights promoted.
CSGUnion* NewGroup(std::initializer_list<ObjectBase*> children)
{
    CSGUnion* group = new CSGUnion();
    group->Type |= qel::OBJ_LIGHT_GROUP;
    group->Flags |= qel::FLAG_LIGHT_GROUP_ONLY;
    for (ObjectBase* child : children)
    {
        child->Type |= qel::OBJ_CHILD;
        if ((child->Type & qel::OBJ_LIGHT_SOURCE) != 0)
            child->Type |= qel::OBJ_LIGHT_IN_GROUP;
        group->children.push_back(child);
    }
    qel::Promote_Local_Lights(group);
    return group;
}

ObjectBase* Child(ObjectBase* o, std::size_t i)
{
    return dynamic_cast<qel::CompoundObject*>(o)->children.at(i);
}

LightSource* LightChild(ObjectBase* o, std::size_t i)
{
    return dynamic_cast<LightSource*>(Child(o, i));
}

TEST(LightGroupTest, MembersAndLightsGetTheGroupsLights)
{
    ScriptedObject* a = new ScriptedObject();
    ScriptedObject* b = new ScriptedObject();
    // A compound member hands the lights down to its own children, and so
    // does a light's looks_like object.
    ScriptedObject* deep = new ScriptedObject();
    CSGUnion* member = new CSGUnion();
    member->children.push_back(deep);
    LightSource* light = new LightSource();
    ScriptedObject* looksLike = new ScriptedObject();
    light->children.push_back(looksLike);

    Owned group(NewGroup({a, b, member, light}));
    const Lights expected = {light};
    EXPECT_EQ(group->localLights, expected);
    for (ObjectBase* o : std::vector<ObjectBase*>{a, b, member, deep, light, looksLike})
        EXPECT_EQ(o->localLights, expected);
}

TEST(LightGroupTest, GroupsOfOnlyLightsOrOnlyObjectsAreLeftAlone)
{
    LightSource* l1 = new LightSource();
    LightSource* l2 = new LightSource();
    Owned lightsOnly(NewGroup({l1, l2}));
    EXPECT_TRUE(lightsOnly->localLights.empty());
    EXPECT_TRUE(l1->localLights.empty());
    EXPECT_TRUE(l2->localLights.empty());

    ScriptedObject* a = new ScriptedObject();
    Owned objectsOnly(NewGroup({a}));
    EXPECT_TRUE(objectsOnly->localLights.empty());
    EXPECT_TRUE(a->localLights.empty());

    qel::Promote_Local_Lights(nullptr);
    EXPECT_TRUE(qel::Check_Photon_Light_Group(a));
    EXPECT_TRUE(qel::Check_Photon_Light_Group(nullptr));
}

// light_group { light_group { s1 l1 } s2 l2 }: the inner members keep the
// inner light only; the inner group records both.
class NestedLightGroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s1 = new ScriptedObject();
        l1 = new LightSource();
        inner = NewGroup({s1, l1});
        s2 = new ScriptedObject();
        l2 = new LightSource();
        outer.reset(NewGroup({inner, s2, l2}));
    }

    // The lists of a group built as in SetUp, found by position.
    static void ExpectNestedLists(ObjectBase* group)
    {
        ObjectBase* in = Child(group, 0);
        LightSource* inLight = LightChild(in, 1);
        LightSource* outLight = LightChild(group, 2);
        EXPECT_EQ(Child(in, 0)->localLights, Lights({inLight})) << "inner member";
        EXPECT_EQ(inLight->localLights, Lights({inLight})) << "inner light";
        EXPECT_EQ(in->localLights, Lights({inLight, outLight})) << "inner group";
        EXPECT_EQ(Child(group, 1)->localLights, Lights({outLight})) << "outer member";
        EXPECT_EQ(outLight->localLights, Lights({outLight})) << "outer light";
        EXPECT_EQ(group->localLights, Lights({outLight})) << "outer group";
    }

    ScriptedObject* s1 = nullptr;
    ScriptedObject* s2 = nullptr;
    LightSource* l1 = nullptr;
    LightSource* l2 = nullptr;
    CSGUnion* inner = nullptr;
    Owned outer;
};

TEST_F(NestedLightGroupTest, InnerMembersKeepTheirOwnLights)
{
    ExpectNestedLists(outer.get());
    EXPECT_EQ(s1->localLights, Lights({l1}));
}

// A copy (as object { Declared } makes) lights what the original lit, with
// its own lights; it outlives the original.
TEST_F(NestedLightGroupTest, CopyKeepsEveryListOnItsOwnLights)
{
    Owned copy(qel::Copy_Object(outer.get()));
    ASSERT_NE(dynamic_cast<CSGUnion*>(copy.get()), nullptr);
    EXPECT_NE(LightChild(copy.get(), 2), l2);
    EXPECT_NE(LightChild(Child(copy.get(), 0), 1), l1);
    outer.reset();
    ExpectNestedLists(copy.get());

    // And a copy of the copy.
    Owned again(qel::Copy_Object(copy.get()));
    copy.reset();
    ExpectNestedLists(again.get());
}

// A copied group put into another group is nested as if written there.
TEST(LightGroupTest, CopiedGroupInAnotherGroupKeepsItsOwnLights)
{
    ScriptedObject* s1 = new ScriptedObject();
    LightSource* l1 = new LightSource();
    Owned declared(NewGroup({s1, l1}));

    ObjectBase* copy = qel::Copy_Object(declared.get());
    ScriptedObject* s2 = new ScriptedObject();
    LightSource* l2 = new LightSource();
    Owned outer(NewGroup({copy, s2, l2}));

    LightSource* l1Copy = LightChild(copy, 1);
    EXPECT_EQ(Child(copy, 0)->localLights, Lights({l1Copy}));
    EXPECT_EQ(copy->localLights, Lights({l1Copy, l2}));
    EXPECT_EQ(s2->localLights, Lights({l2}));
    // The declared original is unchanged.
    EXPECT_EQ(s1->localLights, Lights({l1}));
    EXPECT_EQ(declared->localLights, Lights({l1}));
}

// Copying a member of a group leaves out the lights of the group around it:
// they are not the copy's.
TEST_F(NestedLightGroupTest, CopyOfAnInnerGroupLeavesOutTheOuterLights)
{
    Owned copy(qel::Copy_Object(inner));
    LightSource* l1Copy = LightChild(copy.get(), 1);
    EXPECT_EQ(copy->localLights, Lights({l1Copy}));
    EXPECT_EQ(Child(copy.get(), 0)->localLights, Lights({l1Copy}));

    // A plain union around a group: the group inside the copy keeps its list.
    CSGUnion* wrapper = new CSGUnion();
    wrapper->children.push_back(qel::Copy_Object(outer.get()));
    Owned wrapped(wrapper);
    Owned wrappedCopy(qel::Copy_Object(wrapped.get()));
    ExpectNestedLists(Child(wrappedCopy.get(), 0));
}

} // namespace
