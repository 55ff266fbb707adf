// A drop-down that shows a stored value and changes it only by a choice: a stray
// arrow, Home, End, page or letter key on the closed list changes nothing, and a list
// opened by mouse or keyboard highlights the value shown.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: combo
    property string shown
    displayText: shown
    currentIndex: {
        const m = model
        return m && m.indexOf ? m.indexOf(shown) : -1
    }
    Keys.onPressed: (event) => {
        if (popup.visible)
            return
        const stray = [Qt.Key_Up, Qt.Key_Down, Qt.Key_Home, Qt.Key_End, Qt.Key_PageUp, Qt.Key_PageDown]
        if (stray.indexOf(event.key) >= 0 && !(event.modifiers & Qt.AltModifier))
            event.accepted = true
        else if (event.text.length > 0 && event.text !== " " && event.text >= " ")
            event.accepted = true
    }
    FocusRing {}
}
