// One save cut inside a record, as the window's test and the tool's test both make it: three
// goods records, four fields each (name, price, department, barcode), whose sixth write (record
// 2's price) gets no answer because the register goes silent, is replugged or vanishes. Both say
// the same text and find the same states in the register book.
#pragma once

#include "registersim.h"
#include "writeobserver.h"

#include <string>
#include <vector>

namespace kelmo::test {

struct CutInsideARecord {
    const char* name;
    sim::FaultSpec fault; // on 0x1E
};

// Vanish last: its register is gone for good.
inline const CutInsideARecord kCutsInsideARecord[] = {
    {"noResponse", {sim::Fault::NoResponse, 0x01, 0, 0, 5, 1}},
    {"replug", {sim::Fault::Replug, 0x01, 0, 300, 5, 1}},
    {"vanish", {sim::Fault::Vanish, 0x01, 0, 0, 5, 1}},
};

// What the window and the tool say of where the save stopped.
inline constexpr const char* kCutInsideARecordText =
    "Записано 1 из 3 записей (полей: 5 из 12); запись 2 записана частично (поле 1 записано, поле 2 — "
    "неизвестно); не записана запись 3";

// The states of the twelve writes, in the order they were planned.
inline std::vector<WriteState> cutInsideARecordStates()
{
    std::vector<WriteState> states(5, WriteState::Written);
    states.push_back(WriteState::Uncertain);
    states.resize(12, WriteState::NotSent);
    return states;
}

} // namespace kelmo::test
