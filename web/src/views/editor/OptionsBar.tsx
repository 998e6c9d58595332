import { useEffect, useRef, type Dispatch } from "react";
import {
  highlightColors,
  markColors,
  type EditorAction,
  type EditorState,
  type MarkKind,
  type Tool,
  type ToolStyle,
} from "../../editor/model";
import { shortcutLabel } from "../../shell/shortcutLabel";
import { RedoIcon, UndoIcon } from "../../shell/icons";
import { releaseFocus } from "../../shell/releaseFocus";
import { SegmentedControl, type Segment } from "./SegmentedControl";

const strokeSizes: readonly Segment<number>[] = [2, 4, 6, 10].map((size, i) => ({
  label: ["S", "M", "L", "XL"][i] ?? "",
  title: `Stärke ${size} pt`,
  value: size,
}));

const fontSizes: readonly Segment<number>[] = [14, 20, 28, 40].map((size, i) => ({
  label: ["S", "M", "L", "XL"][i] ?? "",
  title: `Schrift ${size} pt`,
  value: size,
}));

const textStyles: readonly Segment<ToolStyle["textStyle"]>[] = [
  { label: "Text", title: "Farbiger Text mit Kontur", value: "plain" },
  { label: "Etikett", title: "Text auf farbigem Grund", value: "label" },
];

const arrowStyles: readonly Segment<ToolStyle["arrowStyle"]>[] = [
  { label: "Gefüllt", title: "Gefüllte Spitze", value: "solid" },
  { label: "Offen", title: "Offene Spitze", value: "open" },
];

const fills: readonly Segment<ToolStyle["fill"]>[] = [
  { label: "Rahmen", title: "Nur Umriss", value: "outline" },
  { label: "Gefüllt", title: "Gefüllte Fläche", value: "filled" },
];

const dashes: readonly Segment<boolean>[] = [
  { label: "Durchgezogen", title: "Durchgezogene Linie", value: false },
  { label: "Gestrichelt", title: "Gestrichelte Linie", value: true },
];

const concealModes: readonly Segment<ToolStyle["concealMode"]>[] = [
  { label: "Verpixeln", title: "Grobe Pixel", value: "pixelate" },
  { label: "Weichzeichnen", title: "Unscharf", value: "blur" },
];

const stroked: readonly Tool[] = ["arrow", "line", "rect", "oval", "freehand", "counter"];
const withoutPalette: readonly Tool[] = ["select", "conceal", "spotlight", "highlight"];

// The selected mark's kind, else the tool: the controls follow what the user is working on.
export function kindInFocus(state: EditorState): MarkKind | "select" {
  const selected = state.doc.marks.find((mark) => mark.id === state.selectedId);
  return selected ? selected.kind : state.tool;
}

function Palette({
  colors,
  value,
  pressed,
  onPick,
}: {
  colors: readonly string[];
  value: string;
  pressed: boolean;
  onPick: (color: string) => void;
}) {
  return colors.map((color) => {
    const active = color === value;
    return (
      <button
        key={color}
        type="button"
        className={active ? "swatch active" : "swatch"}
        style={{ background: color }}
        aria-label={color}
        aria-pressed={pressed ? active : undefined}
        onClick={(event) => {
          onPick(color);
          releaseFocus(event.currentTarget);
        }}
      />
    );
  });
}

// The system's colour chooser reports the colours passed on the way and the one taken: each is
// only tried out, and the whole visit to the chooser makes one history step when it ends. React's
// onChange would hear every `input`, so `change` is listened to on the element itself. In
// WebKitGTK every colour the GTK chooser reports comes as `input` and `change` while the chooser
// holds the focus (a cancelled one reports the first colour again), and nothing marks its end but
// the focus coming back; a `change` while the page has the focus is a chooser that has ended.
function CustomColor({ value, dispatch }: { value: string; dispatch: Dispatch<EditorAction> }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const input = ref.current;
    if (!input) return;
    let open = false;
    const settle = (): void => {
      open = false;
      dispatch({ type: "endDrag" });
    };
    const changed = (): void => {
      dispatch({ type: "previewStyle", style: { color: input.value } });
      if (document.hasFocus()) settle();
      else open = true;
    };
    const focused = (): void => {
      if (open) settle();
    };
    input.addEventListener("change", changed);
    window.addEventListener("focus", focused);
    return () => {
      input.removeEventListener("change", changed);
      window.removeEventListener("focus", focused);
    };
  }, [dispatch]);
  return (
    <input
      ref={ref}
      type="color"
      value={value}
      onChange={(event) => dispatch({ type: "previewStyle", style: { color: event.currentTarget.value } })}
    />
  );
}

export function OptionsBar({ state, dispatch }: { state: EditorState; dispatch: Dispatch<EditorAction> }) {
  const kind = kindInFocus(state);
  const style = state.style;
  const set = (change: Partial<ToolStyle>) => dispatch({ type: "setStyle", style: change });
  return (
    <div className="options">
      {!withoutPalette.includes(kind) && (
        <div className="palette">
          <Palette colors={markColors} value={style.color} pressed onPick={(color) => set({ color })} />
          <label className="swatch custom" title="Eigene Farbe">
            <span className="visually-hidden">Eigene Farbe</span>
            <CustomColor value={style.color} dispatch={dispatch} />
          </label>
        </div>
      )}
      {kind === "highlight" && (
        <div className="palette">
          <Palette
            colors={highlightColors}
            value={style.highlightColor}
            pressed={false}
            onPick={(highlightColor) => set({ highlightColor })}
          />
        </div>
      )}
      {stroked.includes(kind) && (
        <SegmentedControl value={style.size} options={strokeSizes} onChange={(size) => set({ size })} />
      )}
      {kind === "text" && (
        <>
          <SegmentedControl value={style.fontSize} options={fontSizes} onChange={(fontSize) => set({ fontSize })} />
          <SegmentedControl value={style.textStyle} options={textStyles} onChange={(textStyle) => set({ textStyle })} />
        </>
      )}
      {kind === "arrow" && (
        <SegmentedControl value={style.arrowStyle} options={arrowStyles} onChange={(arrowStyle) => set({ arrowStyle })} />
      )}
      {(kind === "rect" || kind === "oval") && (
        <SegmentedControl value={style.fill} options={fills} onChange={(fill) => set({ fill })} />
      )}
      {kind === "line" && <SegmentedControl value={style.dashed} options={dashes} onChange={(dashed) => set({ dashed })} />}
      {kind === "conceal" && (
        <SegmentedControl value={style.concealMode} options={concealModes} onChange={(concealMode) => set({ concealMode })} />
      )}
      {kind === "select" && <span className="hint">Ziehen wählt einen Bereich · ↩ schneidet zu · Tab kopiert die Farbe</span>}
      <div className="options-spacer" />
      <button
        type="button"
        className="icon-button"
        title={`Widerrufen (${shortcutLabel("⌘Z")})`}
        disabled={state.past.length === 0}
        onClick={(event) => {
          dispatch({ type: "undo" });
          releaseFocus(event.currentTarget);
        }}
      >
        <UndoIcon />
      </button>
      <button
        type="button"
        className="icon-button"
        title={`Wiederholen (${shortcutLabel("⇧⌘Z")})`}
        disabled={state.future.length === 0}
        onClick={(event) => {
          dispatch({ type: "redo" });
          releaseFocus(event.currentTarget);
        }}
      >
        <RedoIcon />
      </button>
    </div>
  );
}
