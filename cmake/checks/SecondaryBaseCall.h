// A call through an interface that is not the first base of the class that
// implements it. The compiler must adjust `this` from the interface to the full
// object when it turns the virtual call into a direct one; GCC 12 at -O3 has been
// seen to skip that adjustment, so the implementation read the first base's
// bytes as its own members. The engine's objects implement several interfaces at
// once, so a build that gets this wrong cannot be trusted.
//
// Shared by the configure-time check (compiled at -O3 to choose the Release
// optimisation level) and by a test that runs it with the flags the build uses.
#pragma once

namespace build_check {

struct IFirst {
    virtual ~IFirst() = default;
    virtual int First() = 0;
};

struct ISecond {
    virtual ~ISecond() = default;
    virtual int Second() = 0;
};

struct Both final : IFirst, ISecond {
    int first = 11;
    int second = 31;
    int First() override { return first; }
    int Second() override { return second + first; }
};

// noinline, so the call site only knows the interface until the optimiser
// speculates on the dynamic type.
__attribute__((noinline)) inline int CallSecond(ISecond* s)
{
    return s->Second();
}

// 0 when every call reached the right object, otherwise the number of wrong ones.
inline int RunSecondaryBaseCall()
{
    int wrong = 0;
    Both both;
    for (int i = 0; i < 4; ++i) {
        both.first = 11 + i;
        if (CallSecond(&both) != 31 + 11 + i) ++wrong;
        ISecond* second = &both;
        if (second->Second() != 31 + 11 + i) ++wrong;
        IFirst* first = &both;
        if (first->First() != 11 + i) ++wrong;
    }
    return wrong;
}

}  // namespace build_check
