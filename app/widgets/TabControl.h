#pragma once

#include <QWidget>

class QTabBar;

// The main window's tab control: a row of tab headers along the top edge and a framed pane below, in
// which the owner places the views by hand (children of this widget). It only reports a change of the
// selection; showing and hiding the views is the owner's business. UI thread only.
class TabControl : public QWidget {
    Q_OBJECT

public:
    explicit TabControl(QWidget* parent);

    // Inserts a text-only tab. Inserting does not report a selection change.
    void insertItem(int index, const QString& text);
    int currentIndex() const;
    int count() const;
    QString itemText(int index) const;

signals:
    void selectionChanged(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTabBar* tabBar_;
    bool inserting_ = false;
};
