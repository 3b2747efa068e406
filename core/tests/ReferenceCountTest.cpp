/*
 * Checks reference counting, the two smart pointers built on it, an array owner and a vector
 * allocator with inline storage. A CSquare adds to a counter outside itself as it is destroyed, so
 * a test can see the moment of deletion without touching the dead object. Counted objects start at
 * zero, so the result of a raw new has no owner until an AddRef or a CStickyPtr takes it. The
 * allocator tests compare addresses with the slots of a Store to tell inline blocks from heap
 * blocks.
 */
#include "core/AutoDeleteObject.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/AutoArray.h"
#include "core/InlineSlotsAllocator.h"
#include "core/StickyHolder.h"

namespace {

// The base is virtual so that a class with several such interfaces holds one ISticky, not one per
// interface.
class IShape : public virtual ISticky {
public:
    virtual int Corners() = 0;
};

class INamed : public virtual ISticky {
public:
    virtual const char* Name() = 0;
};

// Two interfaces, one count.
class CSquare : public IShape, public INamed {
public:
    // The counter must outlive the object, as the destructor writes to it.
    explicit CSquare(int* piDestroyed) : m_piDestroyed(piDestroyed) {}
    ~CSquare() override { ++*m_piDestroyed; }
    int Corners() override { return 4; }
    const char* Name() override { return "square"; }

private:
    int* m_piDestroyed;
};

} // namespace

TEST(ReferenceCount, LastReleaseDeletes)
{
    int destroyed = 0;
    auto* pThreadSafe = new AutoDeleteThreadObjectImpl<CSquare>(&destroyed);
    EXPECT_EQ(pThreadSafe->AddRef(), 1);
    EXPECT_EQ(pThreadSafe->Release(), 0);
    EXPECT_EQ(destroyed, 1);

    auto* pSimple = new AutoDeleteSimpleObjectImpl<CSquare>(&destroyed);
    EXPECT_EQ(pSimple->AddRef(), 1);
    EXPECT_EQ(pSimple->AddRef(), 2);
    EXPECT_EQ(pSimple->Release(), 1);
    EXPECT_EQ(pSimple->Release(), 0);
    EXPECT_EQ(destroyed, 2);
}

TEST(ReferenceCount, InterfacesShareOneCount)
{
    int destroyed = 0;
    auto* pObject = new AutoDeleteThreadObjectImpl<CSquare>(&destroyed);
    IShape* pShape = pObject;
    INamed* pNamed = pObject;
    EXPECT_EQ(pShape->AddRef(), 1);
    EXPECT_EQ(pNamed->AddRef(), 2);
    // The reference taken through the other interface is left, so the object must survive this.
    EXPECT_EQ(pShape->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(pNamed->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(ReferenceCount, Holders)
{
    int destroyed = 0;
    { CStickyHolder<IShape> empty; }  // holds null: nothing happens

    auto* pFirst = new AutoDeleteThreadObjectImpl<CSquare>(&destroyed);
    // The holder adds no reference of its own, so one must exist: the count is 1 here and 0 when
    // owner goes.
    pFirst->AddRef();
    {
        CStickyHolder<IShape> owner(pFirst);  // takes over that reference
        EXPECT_EQ(owner->Corners(), 4);
    }
    EXPECT_EQ(destroyed, 1);

    auto* pSecond = new AutoDeleteThreadObjectImpl<CSquare>(&destroyed);
    auto* pThird = new AutoDeleteThreadObjectImpl<CSquare>(&destroyed);
    {
        // Unlike CStickyHolder, this adds a reference: the count goes from 0 to 1.
        CStickyPtr<IShape> ptr(pSecond);
        EXPECT_EQ(pSecond->AddRef(), 2);  // ptr's and ours
        pSecond->Release();
        ptr.Assign(pSecond);  // the one held: no count changes
        EXPECT_EQ(pSecond->AddRef(), 2);
        pSecond->Release();

        CStickyPtr<IShape> copy(ptr);
        // Second falls from 2 to 1 and third rises from 0 to 1.
        ptr.Assign(pThird);  // second stays alive through the copy
        EXPECT_EQ(destroyed, 1);
        copy.Assign(nullptr);
        EXPECT_EQ(destroyed, 2);
        EXPECT_FALSE(copy);
        copy.ReleaseHeld();  // holds nothing: harmless

        // Third is now held twice, so ptr can let go and destroyed stays 2 until copy leaves the
        // scope.
        copy = ptr;
        ptr.ReleaseHeld();
        EXPECT_FALSE(ptr);
        EXPECT_EQ(destroyed, 2);
    }
    EXPECT_EQ(destroyed, 3);
}

TEST(ReferenceCount, AutoArrayOwnsItsBlock)
{
    CAutoArray block(64);
    ASSERT_NE(block.Get(), nullptr);
    EXPECT_EQ(block.GetSize(), 64u);
    block.Get()[63] = 1;
}

TEST(InlineSlotsAllocator, SmallVectorsStayInline)
{
    constexpr size_t kBytes = InlineSlotBytesForPointers(5);
    using Allocator = TInlineSlotsAllocator<void*, 1, kBytes>;
    // The stores come before the vectors because the vectors give their blocks back on
    // destruction.
    Allocator::Store storeA, storeB;
    std::vector<void*, Allocator> a{Allocator(&storeA)}, b{Allocator(&storeB)};
    // Asks for one block of five. Growth by push_back would ask for a series of blocks, and the
    // single slot serves one at a time.
    a.reserve(5);
    b.reserve(5);
    for (int i = 0; i < 5; ++i) {
        a.push_back(&a);
        b.push_back(&b);
    }
    EXPECT_EQ(static_cast<void*>(a.data()), static_cast<void*>(storeA.slots[0]));
    EXPECT_EQ(static_cast<void*>(b.data()), static_cast<void*>(storeB.slots[0]));

    // Six items go to the heap; freeing them leaves the slot for the next.
    Allocator::Store store;
    {
        std::vector<void*, Allocator> big{Allocator(&store)};
        big.reserve(6);
        EXPECT_NE(static_cast<void*>(big.data()), static_cast<void*>(store.slots[0]));
        EXPECT_FALSE(store.used[0]);
    }
    std::vector<void*, Allocator> small{Allocator(&store)};
    small.reserve(3);
    EXPECT_EQ(static_cast<void*>(small.data()), static_cast<void*>(store.slots[0]));
    EXPECT_TRUE(store.used[0]);
}

TEST(InlineSlotsAllocator, SlotsAreTakenInOrderAndGivenBack)
{
    using Allocator = TInlineSlotsAllocator<unsigned char, 2, 512>;
    Allocator::Store store;
    Allocator allocator(&store);
    // 512 bytes fill a slot exactly and still fit.
    unsigned char* pFirst = allocator.allocate(512);
    unsigned char* pSecond = allocator.allocate(100);
    unsigned char* pThird = allocator.allocate(10);  // both slots in use
    EXPECT_EQ(pFirst, store.slots[0]);
    EXPECT_EQ(pSecond, store.slots[1]);
    EXPECT_NE(pThird, store.slots[0]);
    EXPECT_NE(pThird, store.slots[1]);
    allocator.deallocate(pFirst, 512);
    EXPECT_FALSE(store.used[0]);
    // Slot 0 is found again although slot 1 is still in use.
    EXPECT_EQ(allocator.allocate(1), store.slots[0]);
    allocator.deallocate(pThird, 10);
    allocator.deallocate(pSecond, 100);
    allocator.deallocate(store.slots[0], 1);
    allocator.deallocate(store.slots[0], 1);  // a slot given back twice is never freed to the heap
    EXPECT_FALSE(store.used[0]);
}
