#include "viofpcdb.h"

namespace kelmo {

void TVioFPCdb::copyDataset(TMemDataset& source, TMemDataset& target, const Filter& filter)
{
    target.CopyStructure(source);
    target.Tag = source.Tag;
    target.Open();
    target.Reserve(source.RecordCount());

    // Target column -> the same-named source column, found once.
    std::vector<std::pair<TField*, TField*>> pairs;
    for (int i = 0; i < target.FieldCount(); ++i)
        if (TField* s = source.FindField(target.Field(i).FieldName()))
            pairs.emplace_back(&target.Field(i), s);

    source.First();
    while (!source.Eof()) {
        // A rejected row must still advance the source, or the loop would never reach Eof. The
        // filter sees the target as well, so it can judge a row by what has been copied so far.
        if (filter && !filter(source, target)) {
            source.Next();
            continue;
        }
        DatasetEdit record(target, DatasetEdit::Start::Append);
        for (auto& [t, s] : pairs)
            t->Assign(*s);
        record.post();
        source.Next();
    }

    for (auto& [t, s] : pairs) {
        t->DisplayLabel = s->DisplayLabel;
        t->Visible = s->Visible;
        if (s->DataType() == TFieldType::Integer) {
            t->MinValue = s->MinValue;
            t->MaxValue = s->MaxValue;
        }
    }
}

// Shows only the source's first record, and appends to whatever rows already holds. The rows
// dataset needs at least three columns.
void TVioFPCdb::recordToRows(TMemDataset& source, TMemDataset& rows)
{
    source.First();
    for (int k = 0; k < source.FieldCount(); ++k) {
        const TField& field = source.Field(k);
        DatasetEdit row(rows, DatasetEdit::Start::Append);
        rows.Field(0).SetAsInteger(k + 1);
        // Copies of what the table holds: shown as they are.
        rows.Field(1).SetAsStoredString(field.DisplayName());
        rows.Field(2).SetAsStoredString(field.AsString());
        row.post();
    }
    rows.First();
}

} // namespace kelmo
