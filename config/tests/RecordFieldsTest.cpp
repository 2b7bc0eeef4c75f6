// The field table of the dialog kit: each kind of row shows a stored value and gives back what
// the control then holds.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QValidator>
#include <QWidget>

#include "config/kit/RecordFields.h"

namespace {

// A record with one number and one text, the two kinds of member that the field rows below point
// at.
struct Sample {
    int32_t value = 0;
    std::string text;
};

enum : int { kBox = 1, kList = 2, kLine = 3, kCombo = 4, kLines = 5 };

// Each test builds its own set, so no control keeps a value from an earlier case; `parent` owns
// all five widgets and deletes them when the set ends.
struct Controls {
    Controls() {
        auto* list = new QComboBox(&parent);
        list->addItems({"a", "b", "c"});
        // Unlike the kList combo, this one is editable, so it has the line edit that the width
        // limit is checked on.
        auto* combo = new QComboBox(&parent);
        combo->setEditable(true);
        controls.byId = {{kBox, new QCheckBox(&parent)},
                         {kList, list},
                         {kLine, new QLineEdit(&parent)},
                         {kCombo, combo},
                         {kLines, new QPlainTextEdit(&parent)}};
    }
    // Shows `record` through the one row `field` and reads it back unchanged.
    Sample RoundTrip(const RecordField<Sample>& field, const Sample& record) const {
        const RecordField<Sample> fields[] = {field};
        ShowFields(controls, fields, record);
        // A fresh Sample starts at 0 and empty, so any other value read back came from the
        // control.
        Sample read;
        ReadFields(controls, fields, read);
        return read;
    }

    QWidget parent;
    DialogControls controls;
};

TEST(RecordFieldsTest, CheckBoxKindsDifferInWhatTicksAndWhatComesBack) {
    struct Case {
        FieldKind kind;
        int32_t stored;
        bool ticked;
        int32_t read;
    };
    // Flag ticks only on 1 and gives 2 back unchanged when left unticked; Tick ticks on any
    // non-zero value and reads 1; TickOn1 ticks only on 1 and reads 0 for 2.
    const Case cases[] = {
        {FieldKind::Flag, 0, false, 0},    {FieldKind::Flag, 1, true, 1},
        {FieldKind::Flag, 2, false, 2},    {FieldKind::Tick, 0, false, 0},
        {FieldKind::Tick, 1, true, 1},     {FieldKind::Tick, 2, true, 1},
        {FieldKind::TickOn1, 0, false, 0}, {FieldKind::TickOn1, 1, true, 1},
        {FieldKind::TickOn1, 2, false, 0},
    };
    for (const Case& c : cases) {
        Controls controls;
        const Sample read = controls.RoundTrip(ValueField(c.kind, kBox, &Sample::value), {c.stored, ""});
        SCOPED_TRACE(testing::Message() << int(c.kind) << " stored " << c.stored);
        EXPECT_EQ(controls.controls.As<QCheckBox>(kBox)->isChecked(), c.ticked);
        EXPECT_EQ(read.value, c.read);
    }
}

TEST(RecordFieldsTest, TextsAndNumbersShowInEveryKindOfField) {
    for (const int id : {kLine, kCombo, kLines}) {
        Controls controls;
        EXPECT_EQ(controls.RoundTrip(TextField(id, &Sample::text, 0), {0, "Grüße"}).text, "Grüße") << id;
        EXPECT_EQ(controls.RoundTrip(NumberField(id, &Sample::value), {-17, ""}).value, -17) << id;
    }
    Controls controls;
    // A value without an entry shows none and comes back as it was.
    for (const int32_t value : {1, 7})
        EXPECT_EQ(controls.RoundTrip(ValueField(FieldKind::Choice, kList, &Sample::value), {value, ""}).value,
                  value);
}

TEST(RecordFieldsTest, RowsWithAWidthLimitTheirFieldInBytes) {
    // A field without a validator counts as rejecting here, so the limited cases really prove a
    // validator was set.
    const auto accepts = [](const QLineEdit* field, QString text) {
        int position = 0;
        return field->validator() && field->validator()->validate(text, position) == QValidator::Acceptable;
    };
    Controls controls;
    const RecordField<Sample> fields[] = {TextField(kLine, &Sample::text, 4),
                                          NumberField(kCombo, &Sample::value, 3)};
    LimitFields(controls.controls, fields);
    // The limit counts UTF-8 bytes: "äab" is 2+1+1 = 4 bytes and fits, while "äät" is 5 and does
    // not.
    EXPECT_TRUE(accepts(controls.controls.As<QLineEdit>(kLine), "äab"));
    EXPECT_FALSE(accepts(controls.controls.As<QLineEdit>(kLine), "äät"));
    // The number row's width of 3 lets "123" pass and rejects "1234".
    EXPECT_TRUE(accepts(controls.controls.As<QComboBox>(kCombo)->lineEdit(), "123"));
    EXPECT_FALSE(accepts(controls.controls.As<QComboBox>(kCombo)->lineEdit(), "1234"));

    Controls unlimited;
    // A width of 0 means no limit, so LimitFields sets no validator at all.
    const RecordField<Sample> free[] = {TextField(kLine, &Sample::text, 0)};
    LimitFields(unlimited.controls, free);
    EXPECT_EQ(unlimited.controls.As<QLineEdit>(kLine)->validator(), nullptr);
}

}  // namespace
