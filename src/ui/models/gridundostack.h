// GridUndoStack: what the operator changed in a table tab, taken back (Ctrl+Z) and done again
// (Ctrl+Y, Ctrl+Shift+Z) step by step, down to what was last read or saved. Every change of a
// cell goes through the grid's one write path, DatasetModel::WriteCell, and so does every undo
// and redo: a typed value is a step of its own (the model's cellWritten), a block of cells (a
// paste, a clearing) is one step written all or nothing (Apply), and a change the tab makes by
// another path (an import) is a step of its own with its undo and redo (Push).
//
// Cells are named by the dataset's row and field, so that a step finds its cell whatever order
// the grid shows the records in. GUI thread only; the model's dataset must stay the one the steps
// speak of: the tab clears the stack whenever it binds the grid to records read anew.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmo {

class DatasetModel;

class GridUndoStack : public QObject {
    Q_OBJECT
public:
    // One cell to write: dataset row, field index, text.
    struct CellEdit {
        int Row = 0;
        int Field = 0;
        QString Text;
    };
    // The first cell of a block its field refused: nothing of the block was written.
    struct Refusal {
        int Row = 0;
        int Field = 0;
        QString Text;
        QString Why; // the field's own message
    };

    explicit GridUndoStack(DatasetModel* model, QObject* parent = nullptr);

    // Writes every cell through the model, as if typed, as one step. A cell its field refuses
    // takes back the cells written before it and is returned; none written then. A cell that
    // takes no edit at all (the record number) refuses with why "поле не изменяется" unless the
    // text is what it holds already.
    std::optional<Refusal> Apply(const std::vector<CellEdit>& edits);
    // A step made by another path, with what takes it back and what does it again.
    void Push(std::function<void()> undo, std::function<void()> redo);

    bool CanUndo() const { return done_ > 0; }
    bool CanRedo() const { return done_ < steps_.size(); }
    // Take back or do again the last step; false when there is none. A cell the field refuses on
    // the way back (a value the register holds that the program would not send) ends the undo
    // there with the error raised; the step stays.
    bool Undo();
    bool Redo();
    // Forgets every step (after a load or a save).
    void Clear();
    size_t Steps() const { return steps_.size(); }

signals:
    void changed();

private:
    struct Cell {
        int Row;
        int Field;
        QString Before;
        QString After;
    };
    struct Step {
        std::vector<Cell> Cells;
        std::function<void()> UndoAction; // a step of another path
        std::function<void()> RedoAction;
    };
    void Record(int row, int field, const QString& before, const QString& after);
    void PushStep(Step step);
    // Writes a text into a cell through the model; the field's error is raised.
    void Write(int row, int field, const QString& text);

    DatasetModel* model_;
    std::vector<Step> steps_;
    size_t done_ = 0;      // steps_[0, done_) are done
    bool writing_ = false; // the stack itself writes: the model's cellWritten is not a step
};

} // namespace kelmo
