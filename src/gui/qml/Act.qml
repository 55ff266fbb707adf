// A button that Enter and Return press as well as Space: an operator at a keyboard
// presses Enter on the focused button, in the window as in its questions.
import QtQuick
import QtQuick.Controls

Button {
    id: act
    Keys.onReturnPressed: (event) => { if (enabled) act.clicked(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (enabled) act.clicked(); event.accepted = true }
    FocusRing {}
}
