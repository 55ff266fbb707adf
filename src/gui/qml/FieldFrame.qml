// A text field's frame: red and thick for a text that cannot be used, marked while
// the field has the keyboard.
import QtQuick

Rectangle {
    required property Item field
    implicitWidth: 120
    implicitHeight: 28
    radius: 2
    color: field.enabled ? "white" : "#f0f0f0"
    border.width: !field.valid || field.activeFocus ? 2 : 1
    border.color: !field.valid ? "#c62828" : field.activeFocus ? "#e07b00" : "#9a9a9a"
}
