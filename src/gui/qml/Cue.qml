// The shape beside a row's colour and word, so that its state reads in grey and to an
// eye that cannot tell red from green: a filled disc with a tick (passed), a triangle
// with a bar and a dot (failed), a ring with a pointer (working), a ring with two hands
// (waiting for a board or its removal) and a filled square (stopped). Each differs from
// the others in outline and in how much of it is filled.
import QtQuick

Canvas {
    id: cue
    objectName: "cue"
    required property string kind
    required property color tone
    visible: kind !== ""
    implicitWidth: 24
    implicitHeight: 24
    onKindChanged: requestPaint()
    onToneChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const g = getContext("2d")
        g.reset()
        const s = Math.min(width, height)
        const x0 = (width - s) / 2, y0 = (height - s) / 2
        const c = s / 2, line = Math.max(2, s / 9)
        g.translate(x0, y0)
        g.lineWidth = line
        g.lineCap = "round"
        g.lineJoin = "round"
        g.fillStyle = cue.tone
        g.strokeStyle = cue.tone
        if (kind === "passed") {
            g.beginPath(); g.arc(c, c, c - 1, 0, 2 * Math.PI); g.fill()
            g.strokeStyle = "white"; g.lineWidth = line * 1.2
            g.beginPath(); g.moveTo(s * 0.27, s * 0.52); g.lineTo(s * 0.44, s * 0.69); g.lineTo(s * 0.74, s * 0.34); g.stroke()
        } else if (kind === "failed") {
            g.beginPath(); g.moveTo(c, 1); g.lineTo(s - 1, s - 2); g.lineTo(1, s - 2); g.closePath(); g.fill()
            g.strokeStyle = "white"; g.lineWidth = line * 1.1
            g.beginPath(); g.moveTo(c, s * 0.36); g.lineTo(c, s * 0.64); g.stroke()
            g.fillStyle = "white"
            g.beginPath(); g.arc(c, s * 0.79, line * 0.6, 0, 2 * Math.PI); g.fill()
        } else if (kind === "working") {
            g.beginPath(); g.arc(c, c, c - line / 2 - 1, 0, 2 * Math.PI); g.stroke()
            g.beginPath(); g.moveTo(s * 0.4, s * 0.3); g.lineTo(s * 0.72, c); g.lineTo(s * 0.4, s * 0.7); g.closePath(); g.fill()
        } else if (kind === "waiting") {
            g.beginPath(); g.arc(c, c, c - line / 2 - 1, 0, 2 * Math.PI); g.stroke()
            g.beginPath(); g.moveTo(c, s * 0.25); g.lineTo(c, c); g.lineTo(s * 0.7, s * 0.62); g.stroke()
        } else if (kind === "stopped") {
            g.fillRect(s * 0.14, s * 0.14, s * 0.72, s * 0.72)
        }
    }
}
