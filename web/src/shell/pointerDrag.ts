import type { DOMAttributes, PointerEvent } from "react";

// The moves of a drag begun by this press come to the element wherever the pointer goes.
export function capturePointer(event: PointerEvent<Element>): void {
  try {
    event.currentTarget.setPointerCapture(event.pointerId);
  } catch {
    // A pointer the engine no longer tracks cannot be captured; the press still starts its drag.
  }
}

// The handlers that end a drag on a captured pointer. A press the system takes away (a grab, a
// touch turned gesture) comes as pointercancel, or as the capture lost without a release: the
// release then goes to whatever lies under the pointer, or nowhere in the page, and the moves over
// the element after it, with no button held, would carry the drag along. Both end the drag as
// `cancel` does. A release lets the capture go as well, but its drag is over by then.
export function dragEnds<T extends Element>(
  release: (event: PointerEvent<T>) => void,
  cancel: (event: PointerEvent<T>) => void,
): Pick<DOMAttributes<T>, "onPointerUp" | "onPointerCancel" | "onLostPointerCapture"> {
  return { onPointerUp: release, onPointerCancel: cancel, onLostPointerCapture: cancel };
}
