// CRMArray<TYPE, ARG_TYPE>: the growing array used for every list of the system.
//
// Elements live contiguously in one block from CRMUtils::malloc and are relocated
// bitwise (memcpy/memmove) when the block grows or elements move: TYPE must tolerate
// being moved by memory copy (CRMString, pointers and plain records do). New slots
// are zero-filled and then default-constructed in place; removed slots are destroyed
// in place.
//
// Growth (SetSize): the step is the array's growBy, or when that is 0, size / 8
// clamped into 4..1024; the new capacity is max(capacity + step, newSize). So an
// array growing one element at a time from empty gets capacities 1, 5, 9, 13, ...
//
// Indexing is unchecked: callers keep indexes within 0..GetSize() - 1. Arrays are
// not copyable; use Copy or Append. Allocation failure leaves the array unchanged
// and records an error (RMGetLastError); Add then returns -1.
//
// Threads: not safe for concurrent use without the caller's lock.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "Common/RMObject.h"
#include "Common/RMUtils.h"

template <class TYPE, class ARG_TYPE = const TYPE&>
class CRMArray : public CRMObject {
public:
    // Error recorded when the element block cannot be allocated.
    static constexpr LONG kErrorArea = 1;
    static constexpr DWORD kErrorComponent = 1;
    static constexpr WORD kErrorNoMemory = 8;

    CRMArray() = default;
    ~CRMArray() override { SetSize(0); }
    CRMArray(const CRMArray&) = delete;
    CRMArray& operator=(const CRMArray&) = delete;

    int GetSize() const { return m_nSize; }
    int GetUpperBound() const { return m_nSize - 1; }
    int GetAllocSize() const { return m_nMaxSize; }
    int GetGrowBy() const { return m_nGrowBy; }

    // Sets the number of elements (see the growth rule above). growBy != -1 first
    // becomes the array's growth step. A negative newSize changes nothing.
    void SetSize(int newSize, int growBy = -1) { (void)Resize(newSize, growBy); }
    void RemoveAll() { SetSize(0); }

    TYPE GetAt(int index) const { return m_pData[index]; }
    void SetAt(int index, ARG_TYPE value) { m_pData[index] = value; }
    TYPE& ElementAt(int index) { return m_pData[index]; }
    const TYPE& ElementAt(int index) const { return m_pData[index]; }
    TYPE& operator[](int index) { return m_pData[index]; }
    const TYPE& operator[](int index) const { return m_pData[index]; }
    TYPE* GetData() { return m_pData; }
    const TYPE* GetData() const { return m_pData; }

    // Grows to index + 1 when index >= size, then assigns. `value` may refer to an
    // element of this array.
    void SetAtGrow(int index, ARG_TYPE value)
    {
        if (index < 0)
            return;
        if (index >= m_nSize) {
            if (IsInside(std::addressof(value))) {
                TYPE copy(value);
                if (Resize(index + 1, -1))
                    m_pData[index] = copy;
                return;
            }
            if (!Resize(index + 1, -1))
                return;
        }
        m_pData[index] = value;
    }

    // Appends; returns the new element's index, or -1 when memory ran out.
    int Add(ARG_TYPE value)
    {
        const int index = m_nSize;
        SetAtGrow(index, value);
        return m_nSize > index ? index : -1;
    }

    // Inserts `count` copies of `value` at `index` (at or beyond the end: the array
    // grows to index + count, the gap default-constructed). `value` may refer to an
    // element of this array. count <= 0 or index < 0: nothing.
    void InsertAt(int index, ARG_TYPE value, int count = 1)
    {
        if (index < 0 || count <= 0)
            return;
        if (IsInside(std::addressof(value))) {
            TYPE copy(value);
            InsertCopies(index, copy, count);
        } else {
            InsertCopies(index, value, count);
        }
    }

    // Destroys `count` elements from `index` and moves the tail down; the capacity
    // stays. A range reaching past the end is cut at the end.
    void RemoveAt(int index, int count = 1)
    {
        if (index < 0 || count <= 0 || index >= m_nSize)
            return;
        if (count > m_nSize - index)
            count = m_nSize - index;
        DestroyRange(m_pData + index, count);
        const int moveCount = m_nSize - (index + count);
        if (moveCount > 0)
            std::memmove(static_cast<void*>(m_pData + index),
                         static_cast<const void*>(m_pData + index + count),
                         static_cast<size_t>(moveCount) * sizeof(TYPE));
        m_nSize -= count;
    }

    // Appends copies of `other`'s elements (other may be this array); returns the
    // index of the first appended element, or -1 when memory ran out.
    int Append(const CRMArray& other)
    {
        const int oldSize = m_nSize;
        const int count = other.m_nSize;
        if (count == 0)
            return oldSize;
        if (count > INT_MAX - oldSize || !Resize(oldSize + count, -1))
            return -1;
        for (int i = 0; i < count; ++i)
            m_pData[oldSize + i] = other.m_pData[i];
        return oldSize;
    }

    // Makes this array an element-by-element copy of `other`.
    void Copy(const CRMArray& other)
    {
        if (&other == this)
            return;
        if (!Resize(other.m_nSize, -1))
            return;
        for (int i = 0; i < m_nSize; ++i)
            m_pData[i] = other.m_pData[i];
    }

    // Sorts in place with the runtime's quicksort and a three-way comparison of two
    // element addresses.
    void SortItems(int (*compare)(const void*, const void*))
    {
        if (m_nSize > 1 && compare)
            std::qsort(static_cast<void*>(m_pData), static_cast<size_t>(m_nSize), sizeof(TYPE), compare);
    }

    // True when any element satisfies equal(element, value).
    template <class Equal>
    bool ItemPresent(ARG_TYPE value, Equal equal) const
    {
        for (int i = 0; i < m_nSize; ++i)
            if (equal(m_pData[i], value))
                return true;
        return false;
    }

private:
    static void ConstructRange(TYPE* p, int count)
    {
        if (count <= 0)
            return;
        std::memset(static_cast<void*>(p), 0, static_cast<size_t>(count) * sizeof(TYPE));
        for (int i = 0; i < count; ++i)
            ::new (static_cast<void*>(p + i)) TYPE;
    }

    static void DestroyRange(TYPE* p, int count)
    {
        for (int i = 0; i < count; ++i)
            p[i].~TYPE();
    }

    bool IsInside(const void* p) const
    {
        if (!m_pData)
            return false;
        std::less<const void*> before;
        return !before(p, static_cast<const void*>(m_pData)) &&
               before(p, static_cast<const void*>(m_pData + m_nSize));
    }

    bool NoMemory()
    {
        RMSetLastError(kErrorArea, kErrorComponent, kErrorNoMemory);
        return false;
    }

    bool Resize(int newSize, int growBy)
    {
        if (growBy != -1)
            m_nGrowBy = growBy;
        if (newSize < 0)
            return false;

        if (newSize == 0) {
            if (m_pData) {
                DestroyRange(m_pData, m_nSize);
                CRMUtils::free(m_pData);
                m_pData = nullptr;
            }
            m_nSize = m_nMaxSize = 0;
            return true;
        }

        if (!m_pData) {
            TYPE* block = static_cast<TYPE*>(CRMUtils::malloc(static_cast<size_t>(newSize) * sizeof(TYPE)));
            if (!block)
                return NoMemory();
            m_pData = block;
            ConstructRange(m_pData, newSize);
            m_nSize = m_nMaxSize = newSize;
            return true;
        }

        if (newSize <= m_nMaxSize) {
            if (newSize > m_nSize)
                ConstructRange(m_pData + m_nSize, newSize - m_nSize);
            else if (newSize < m_nSize)
                DestroyRange(m_pData + newSize, m_nSize - newSize);
            m_nSize = newSize;
            return true;
        }

        int step = m_nGrowBy;
        if (step == 0) {
            step = m_nSize / 8;
            step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
        }
        long long wanted = static_cast<long long>(m_nMaxSize) + step;
        if (wanted < newSize)
            wanted = newSize;
        if (wanted > INT_MAX)
            wanted = INT_MAX;
        const int newMax = static_cast<int>(wanted);

        TYPE* block = static_cast<TYPE*>(CRMUtils::malloc(static_cast<size_t>(newMax) * sizeof(TYPE)));
        if (!block)
            return NoMemory();
        std::memcpy(static_cast<void*>(block), static_cast<const void*>(m_pData),
                    static_cast<size_t>(m_nSize) * sizeof(TYPE));
        ConstructRange(block + m_nSize, newSize - m_nSize);
        CRMUtils::free(m_pData);
        m_pData = block;
        m_nSize = newSize;
        m_nMaxSize = newMax;
        return true;
    }

    void InsertCopies(int index, ARG_TYPE value, int count)
    {
        if (index >= m_nSize) {
            if (count > INT_MAX - index || !Resize(index + count, -1))
                return;
        } else {
            const int oldSize = m_nSize;
            if (count > INT_MAX - oldSize || !Resize(oldSize + count, -1))
                return;
            // The freshly constructed slots at the end are overwritten by the move.
            DestroyRange(m_pData + oldSize, count);
            std::memmove(static_cast<void*>(m_pData + index + count),
                         static_cast<const void*>(m_pData + index),
                         static_cast<size_t>(oldSize - index) * sizeof(TYPE));
            ConstructRange(m_pData + index, count);
        }
        for (int i = 0; i < count; ++i)
            m_pData[index + i] = value;
    }

    TYPE* m_pData = nullptr;
    int m_nSize = 0;
    int m_nMaxSize = 0;
    int m_nGrowBy = 0;
};
