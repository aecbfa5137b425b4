#pragma once

#include <QRect>
#include <QWidget>
#include <cstdint>

class QLabel;
class QLineEdit;

// One page of the options dialog: a label and an edit that exchanges one signed 32-bit value as decimal
// text. A child of the dialog, which owns it; hidden until the dialog shows it. UI thread only.
class OptionFieldPage : public QWidget {
public:
    // Where the page's controls lie in its 320 x 200 template, in dialog units, and their names.
    struct Template {
        const char* pageName;
        const char* labelName;
        const char* labelText;
        QRect labelRect;
        const char* editName;
        QRect editRect;
    };

protected:
    OptionFieldPage(QWidget* parent, const Template& layout);
    ~OptionFieldPage() override;

    // Toward the edit it always succeeds; from the edit, text that is no integer shows the box asking for
    // one, keeps value and returns false.
    bool exchange(bool fromControls, std::int32_t& value);

private:
    QLabel* label_;
    QLineEdit* edit_;
};
