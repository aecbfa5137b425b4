#pragma once

#include <QDialog>
#include <QFont>

#include "app/options/CFormVIew_OptionInfo.h"
#include "app/options/CFormView_OptionDB.h"
#include "config/Option.h"

class QListWidget;
class QPushButton;

// The options dialog "Option": a page list on the left ("Information", "Database") and the chosen page
// on the right, with OK and Cancel below. Lives for one options command, which fills options before the
// modal run and reads them after an OK; the dialog never touches the options file or the server itself.
// UI thread only.
class CDialogOption : public QDialog {
    Q_OBJECT

public:
    explicit CDialogOption(QWidget* parent = nullptr);
    ~CDialogOption() override;

    // The dialog's own settings, with parts of its own (never shared with the main window's).
    Option& options() { return options_; }

    CFormVIew_OptionInfo& infoPage() { return infoPage_; }
    CFormView_OptionDB& dbPage() { return dbPage_; }
    QWidget* currentPage() const { return currentPage_; }

    // OK: reads the fields into options (a negative retention becomes 100, a negative history 1825) and
    // ends with Accepted. A
    // field without an integer keeps its earlier value; the dialog ends all the same.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Runs once, when the dialog is first shown: the options are filled in by then.
    void initDialog();
    void layOut(int cx, int cy);
    void onPageSelected(int index);

    QFont font_;
    CFormVIew_OptionInfo infoPage_;
    CFormView_OptionDB dbPage_;
    QWidget* currentPage_ = nullptr;
    QListWidget* pageList_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    Option options_;
    bool initialised_ = false;
};
