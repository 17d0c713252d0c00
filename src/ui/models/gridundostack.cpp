/*
 * Keeps a linear history of grid changes in one vector, where done_ separates the steps in effect
 * from those taken back. Typed edits arrive through the model's signal, blocks through Apply and
 * other changes through Push; all end in PushStep. Undo and Redo replay a step on either side of
 * done_, by its action if it has one, otherwise cell by cell through the model. While the stack
 * writes cells itself, writing_ keeps the resulting signals from becoming new steps.
 */
#include "models/gridundostack.h"

#include "base/ekelmo1fdb.h"
#include "models/datasetmodel.h"

#include <exception>
#include <utility>

namespace kelmo {

GridUndoStack::GridUndoStack(DatasetModel* model, QObject* parent) : QObject(parent), model_(model)
{
    connect(model_, &DatasetModel::cellWritten, this,
            [this](int row, int field, const QString& before, const QString& after) {
                if (!writing_)
                    Record(row, field, before, after);
            });
}

void GridUndoStack::Record(int row, int field, const QString& before, const QString& after)
{
    Step step;
    step.Cells.push_back(Cell{row, field, before, after});
    PushStep(std::move(step));
}

void GridUndoStack::PushStep(Step step)
{
    // A new change drops what was taken back.
    steps_.resize(done_);
    // With three steps and one taken back, done_ is 2: two steps are kept, this one becomes the
    // third, and nothing is left to redo.
    steps_.push_back(std::move(step));
    done_ = steps_.size();
    emit changed();
}

void GridUndoStack::Push(std::function<void()> undo, std::function<void()> redo)
{
    Step step;
    step.UndoAction = std::move(undo);
    step.RedoAction = std::move(redo);
    PushStep(std::move(step));
}

void GridUndoStack::Write(int row, int field, const QString& text)
{
    const QModelIndex index = model_->IndexOf(row, field);
    std::exception_ptr refusal;
    if (model_->WriteCell(index, text, &refusal))
        return;
    // Rethrowing the stored exception keeps its original type for the caller of Undo or Redo.
    if (refusal)
        std::rethrow_exception(refusal);
    throw EKelmo1Fdb("поле не изменяется");
}

std::optional<GridUndoStack::Refusal> GridUndoStack::Apply(const std::vector<CellEdit>& edits)
{
    Step step;
    writing_ = true;
    for (const CellEdit& edit : edits) {
        const QModelIndex index = model_->IndexOf(edit.Row, edit.Field);
        const QString before = model_->data(index, Qt::EditRole).toString();
        // An unchanged cell is neither written nor recorded. If the whole block is unchanged, no
        // step is pushed and the steps waiting for Redo survive.
        if (before == edit.Text)
            continue;
        std::exception_ptr refusal;
        if (!model_->WriteCell(index, edit.Text, &refusal)) {
            QString why = QStringLiteral("поле не изменяется");
            if (refusal) {
                try {
                    std::rethrow_exception(refusal);
                } catch (const std::exception& e) {
                    why = QString::fromUtf8(e.what());
                }
            }
            // Nothing of the block stays: the cells written are put back, last first.
            for (auto it = step.Cells.rbegin(); it != step.Cells.rend(); ++it)
                model_->WriteCell(model_->IndexOf(it->Row, it->Field), it->Before);
            writing_ = false;
            return Refusal{edit.Row, edit.Field, edit.Text, why};
        }
        // The new text is read back from the model, so Redo repeats what the cell held after the
        // write, even if that differs from the text given.
        step.Cells.push_back(Cell{edit.Row, edit.Field, before, model_->data(index, Qt::EditRole).toString()});
    }
    writing_ = false;
    if (!step.Cells.empty())
        PushStep(std::move(step));
    return std::nullopt;
}

bool GridUndoStack::Undo()
{
    if (!CanUndo())
        return false;
    Step& step = steps_[done_ - 1];
    if (step.UndoAction) {
        step.UndoAction();
    } else {
        writing_ = true;
        try {
            // Reverse order matters when a block names a cell twice: after A to B and B to C,
            // undoing writes B, then A.
            for (auto it = step.Cells.rbegin(); it != step.Cells.rend(); ++it)
                Write(it->Row, it->Field, it->Before);
        } catch (...) {
            writing_ = false;
            throw;
        }
        writing_ = false;
    }
    // Reached only when nothing was thrown, so a failed undo leaves the step counted as done.
    --done_;
    emit changed();
    return true;
}

bool GridUndoStack::Redo()
{
    if (!CanRedo())
        return false;
    Step& step = steps_[done_];
    if (step.RedoAction) {
        step.RedoAction();
    } else {
        writing_ = true;
        try {
            for (const Cell& cell : step.Cells)
                Write(cell.Row, cell.Field, cell.After);
        } catch (...) {
            writing_ = false;
            throw;
        }
        writing_ = false;
    }
    ++done_;
    emit changed();
    return true;
}

void GridUndoStack::Clear()
{
    if (steps_.empty())
        return;
    steps_.clear();
    done_ = 0;
    emit changed();
}

} // namespace kelmo
