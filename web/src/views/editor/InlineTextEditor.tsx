import { useLayoutEffect, useRef, useState } from "react";
import { contrastColor, type Rect, type TextMark } from "../../editor/model";
import { windowsKeyCodes } from "../../shell/platform";

export function textEditorSize(text: string): { cols: number; rows: number } {
  const lines = text.split("\n");
  const longest = Math.max(...lines.map((line) => line.length));
  return { cols: Math.max(2, longest + 1), rows: lines.length };
}

// Stands over a text mark while it is typed. Escape or the command key with Enter ends it (on Linux
// the Windows key, Super, which only its own presses tell), and so does losing the focus; the text
// is always kept, there is no cancelling.
export function InlineTextEditor({
  mark,
  crop,
  scale,
  viewScale,
  onType,
  onFinish,
}: {
  mark: TextMark;
  crop: Rect;
  scale: number;
  viewScale: number;
  // The text as typed so far, from the one it starts with, before the typing ends.
  onType?: (text: string) => void;
  onFinish: (text: string) => void;
}) {
  const [text, setText] = useState(mark.text);
  const ref = useRef<HTMLTextAreaElement>(null);
  const finished = useRef(false);
  const windowsKeyHeld = useRef(new Set<string>());
  const finish = (value: string) => {
    if (finished.current) return;
    finished.current = true;
    onFinish(value);
  };

  // Once, when the editor opens: what is typed starts as the mark's own text.
  useLayoutEffect(() => {
    onType?.(mark.text);
    const area = ref.current;
    if (!area) return;
    area.focus();
    area.select();
  }, []);

  const { cols, rows } = textEditorSize(text);
  const f = mark.size * scale * viewScale;
  const label = mark.textStyle === "label";
  return (
    <textarea
      ref={ref}
      className="text-editor"
      spellCheck={false}
      value={text}
      cols={cols}
      rows={rows}
      style={{
        left: (mark.origin.x - crop.x) * viewScale,
        top: (mark.origin.y - crop.y) * viewScale,
        fontSize: f,
        background: label ? mark.color : "transparent",
        color: label ? contrastColor(mark.color) : mark.color,
        padding: label ? 0.35 * f : 0,
      }}
      onChange={(event) => {
        setText(event.currentTarget.value);
        onType?.(event.currentTarget.value);
      }}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (windowsKeyCodes.has(event.code)) windowsKeyHeld.current.add(event.code);
        const commandKey = event.metaKey || windowsKeyHeld.current.size > 0;
        if (event.key === "Escape" || (event.key === "Enter" && commandKey)) {
          event.preventDefault();
          finish(event.currentTarget.value);
        }
      }}
      onKeyUp={(event) => windowsKeyHeld.current.delete(event.code)}
      onBlur={(event) => finish(event.currentTarget.value)}
    />
  );
}
