// A small padlock beside a control whose key the station profile pins (read-only here).
// With `pin` set it shows only for that property; without, always. Its place is set
// where it is used: beside a caption, at a check box's end, in a row.
import QtQuick

Item {
    property string pin: ""
    objectName: pin === "" ? "lock" : "lock_" + pin
    visible: pin === "" || app.pinned(pin)
    implicitWidth: 10
    implicitHeight: 13
    width: implicitWidth
    height: implicitHeight
    Rectangle { x: 2; y: 0; width: 6; height: 9; radius: 3; color: "transparent"; border.width: 1.5; border.color: "#505050" }
    Rectangle { x: 0; y: 5; width: 10; height: 8; radius: 1.5; color: "#505050" }
}
