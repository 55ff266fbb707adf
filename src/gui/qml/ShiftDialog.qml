// The first Start of a shift: who works it, and the order's values the settings ask
// for. Pinned values show with their lock and cannot be changed; the answer begins
// the shift and starts nothing (Start then starts the boards).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: shift_dialog
    required property var panel
    required property int text_px  // the type of the texts around the rows
    objectName: "shift_dialog"
    anchors.centerIn: parent
    // Its type grows with the window, as the texts around the rows do.
    width: Math.min(parent.width - 40, shift_dialog.text_px * 40)
    font.pixelSize: shift_dialog.text_px
    modal: true
    title: "Begin a shift"
    closePolicy: Popup.CloseOnEscape
    focus: true
    // Each question starts from the settings' values: never the last operator's answers.
    onAboutToShow: {
        for (let i = 0; i < shift_fields.count; ++i) {
            const row = shift_fields.itemAt(i)
            if (row)
                row.reset()
        }
    }
    onOpened: shift_form.first_field()
    onClosed: {
        shift_dialog.panel.question_closed()
        if (shift_dialog.panel.shift_asked)
            shift_dialog.panel.cancel_shift()
    }
    function answer()
    {
        const answers = {}
        for (let i = 0; i < shift_fields.count; ++i) {
            const row = shift_fields.itemAt(i)
            if (row && !row.entry.pinned)
                answers[row.entry.key] = row.text
        }
        shift_dialog.panel.begin_shift(answers)
    }
    ColumnLayout {
        id: shift_form
        anchors.fill: parent
        spacing: 6
        function first_field()
        {
            for (let i = 0; i < shift_fields.count; ++i) {
                const row = shift_fields.itemAt(i)
                if (row && !row.entry.pinned) {
                    row.take_focus()
                    return
                }
            }
            begin_button.forceActiveFocus(Qt.TabFocusReason)
        }
        Label {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            wrapMode: Text.Wrap
            text: "Your own operator ID, never one shared with others: every board of the shift is recorded under it."
        }
        GridLayout {
            columns: 2
            columnSpacing: 10
            Layout.fillWidth: true
            Repeater {
                id: shift_fields
                model: shift_dialog.panel.shift_entries
                delegate: RowLayout {
                    id: shift_row
                    required property var modelData
                    readonly property var entry: modelData
                    readonly property alias text: shift_value.text
                    function take_focus() { shift_value.forceActiveFocus(Qt.TabFocusReason) }
                    function reset() { shift_value.text = shift_row.entry.value }
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    Label {
                        Layout.preferredWidth: shift_dialog.text_px * 10
                        text: shift_row.entry.label + (shift_row.entry.required ? " *" : "")
                        elide: Text.ElideRight
                    }
                    TextField {
                        id: shift_value
                        objectName: "shift_" + shift_row.entry.key.replace(":", "_")
                        Layout.fillWidth: true
                        enabled: !shift_row.entry.pinned
                        text: shift_row.entry.value
                        maximumLength: 64
                        readonly property bool valid: true
                        background: FieldFrame { field: shift_value }
                        onAccepted: shift_dialog.answer()
                    }
                    Item {
                        implicitWidth: 12
                        implicitHeight: 13
                        LockMark { visible: shift_row.entry.pinned; anchors.centerIn: parent }
                    }
                }
            }
        }
        Label {
            objectName: "shift_problem"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            visible: shift_dialog.panel.shift_problem !== ""
            text: shift_dialog.panel.shift_problem
            color: "#b00020"
            wrapMode: Text.Wrap
        }
    }
    footer: DialogButtonBox {
        Act {
            objectName: "shift_cancel"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: shift_dialog.close()
        }
        Act {
            id: begin_button
            objectName: "shift_begin"
            text: "Begin shift"
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: shift_dialog.answer()
        }
    }
    // Opened and closed by the panel's question.
    Connections {
        target: shift_dialog.panel
        function onShift_askedChanged()
        {
            if (shift_dialog.panel.shift_asked)
                shift_dialog.open()
            else
                shift_dialog.close()
        }
    }
}
