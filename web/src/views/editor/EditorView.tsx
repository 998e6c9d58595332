import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen, NativeBridge, saveDialog, type Settings } from "../../bridge";
import {
  emptyDoc,
  formatColor,
  initialEditorState,
  nextColorFormat,
  pixelRegion,
  type ColorFormat,
  type Rect,
  type Rgb,
  type Tool,
} from "../../editor/model";
import { cropPng, renderPng } from "../../editor/render";
import { unexpectedCase } from "../../common/unexpectedCase";
import { errorText, saveFailed } from "../../shell/errorText";
import { listenUntilStopped, useElementSize } from "../../shell/hooks";
import { loggedHandler } from "../../shell/loggedHandler";
import { releaseFocus } from "../../shell/releaseFocus";
import { isMac } from "../../shell/platform";
import { shortcutLabel } from "../../shell/shortcutLabel";
import { EditorCanvas } from "./EditorCanvas";
import { isEditorCommand, type EditorCommandId } from "./editorCommands";
import { chordOf, windowsKeyMap } from "./keyMap";
import { savedToast, sizeText } from "./toastTexts";
import { toolForKey, toolList } from "./toolList";
import { fitZoom, percent, steppedZoom, wheelZoom, zoomOf, type ZoomMode } from "./zoom";
import {
  ArrowIcon,
  ConcealIcon,
  CopyIcon,
  CounterIcon,
  CropIcon,
  FreehandIcon,
  HighlightIcon,
  LineIcon,
  OcrIcon,
  OvalIcon,
  PinIcon,
  RectIcon,
  SaveIcon,
  SelectIcon,
  SpotlightIcon,
  TextIcon,
} from "../../shell/icons";
import { InlineTextEditor } from "./InlineTextEditor";
import { OptionsBar } from "./OptionsBar";
import { PixelSampler } from "./PixelSampler";
import { keepWhileHidden, keptState, type TypedText } from "./keptState";
import { useEditorState } from "./useEditorState";
import type { EditorShot } from "./useEditorShot";

const toolIcons: Record<Tool, () => ReactNode> = {
  select: SelectIcon,
  arrow: ArrowIcon,
  text: TextIcon,
  rect: RectIcon,
  oval: OvalIcon,
  line: LineIcon,
  freehand: FreehandIcon,
  highlight: HighlightIcon,
  conceal: ConcealIcon,
  spotlight: SpotlightIcon,
  counter: CounterIcon,
};

const toastDuration = 1800;
const duplicateOffset = 12;

function useToast(): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const show = useMemo(
    () => (next: string) => {
      if (timer.current !== null) clearTimeout(timer.current);
      setText(next);
      timer.current = setTimeout(() => {
        timer.current = null;
        setText(null);
      }, toastDuration);
    },
    [],
  );
  return [text, show];
}

function sameColor(a: Rgb | null, b: Rgb | null): boolean {
  return a === b || (a !== null && b !== null && a.r === b.r && a.g === b.g && a.b === b.b);
}

function isTextArea(target: EventTarget | null): boolean {
  return target instanceof HTMLTextAreaElement;
}

function ToolbarButton({
  title,
  active,
  onPress,
  children,
}: {
  title: string;
  active?: boolean;
  onPress: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      className={active ? "active" : undefined}
      aria-pressed={active}
      onClick={(event) => {
        onPress();
        releaseFocus(event.currentTarget);
      }}
    >
      {children}
    </button>
  );
}

export function EditorView({ shot, settings }: { shot: EditorShot; settings: Settings | null }) {
  const { shown, full, info, loadFull } = shot;
  const { state, latest, dispatch } = useEditorState(
    () => keptState(info.id) ?? initialEditorState(emptyDoc(info.width, info.height, info.scale)),
  );
  // What the inline editor holds so far, kept with the state should the page be let go meanwhile.
  const typed = useRef<TypedText | null>(null);
  useEffect(() => keepWhileHidden(info.id, () => latest.current, () => typed.current), [info.id, latest]);
  const [zoomMode, setZoomMode] = useState<ZoomMode>("fit");
  const [cursorColor, setCursorColor] = useState<Rgb | null>(null);
  const [colorFormatOverride, setColorFormatOverride] = useState<ColorFormat | null>(null);
  const [sizeInPixels, setSizeInPixels] = useState(false);
  const [toastText, showToast] = useToast();
  // A pointer move gives a new colour object each time; the view renders only for another colour.
  const shownColor = useRef<Rgb | null>(null);
  const showCursorColor = useMemo(
    () => (color: Rgb | null) => {
      if (sameColor(shownColor.current, color)) return;
      shownColor.current = color;
      setCursorColor(color);
    },
    [],
  );
  const textBounds = useMemo(() => new Map<string, Rect>(), []);
  // The readout reads the shot's own pixels, so it waits for the whole image.
  const pixels = useMemo(() => new PixelSampler(full), [full]);
  const stageRef = useRef<HTMLElement>(null);
  const stageSize = useElementSize(stageRef);

  const { doc } = state;
  const colorFormat: ColorFormat = colorFormatOverride ?? settings?.colorFormat ?? "hex";
  const fit = fitZoom(doc, stageSize);
  const zoom = zoomOf(zoomMode, fit);
  const viewScale = zoom / doc.scale;

  // Handlers registered once read what is current through this reference.
  const current = useRef({ settings, cursorColor, colorFormat, fit });
  current.current = { settings, cursorColor, colorFormat, fit };
  // The zoom as the last step left it, before React renders it: steps that follow each other
  // within one task (menu events, a fast wheel) each build on the one before.
  const zoomModeNow = useRef<ZoomMode>(zoomMode);
  const changeZoom = useMemo(
    () => (next: (zoom: number, mode: ZoomMode) => ZoomMode) => {
      const mode = zoomModeNow.current;
      zoomModeNow.current = next(zoomOf(mode, current.current.fit), mode);
      setZoomMode(zoomModeNow.current);
    },
    [],
  );

  const commands = useMemo(() => {
    // What leaves the editor is made from the whole image, waiting for it while it still loads.
    const rendered = async () => {
      const { doc } = latest.current;
      return renderPng(await loadFull(), doc);
    };
    const scale = () => latest.current.doc.scale;
    const exportAndToast = async (target: Parameters<typeof NativeBridge.exportImage>[2]) => {
      try {
        const path = await NativeBridge.exportImage(await rendered(), scale(), target);
        showToast(savedToast(path));
      } catch (error) {
        showToast(errorText(error, saveFailed));
      }
    };
    const copyImage = async () => {
      await NativeBridge.exportImage(await rendered(), scale(), { kind: "copy" });
      await NativeBridge.closeWindow();
    };
    const saveAs = async () => {
      const path = await saveDialog({
        defaultPath: "Pixmora.png",
        filters: [{ name: "Bild", extensions: ["png", "jpg"] }],
      });
      if (path === null) return;
      await exportAndToast({ kind: "saveAs", path });
    };
    const ocr = async () => {
      const s = latest.current;
      const region = pixelRegion(s.selection ?? s.doc.crop, s.doc.crop);
      if (region === null) return;
      await NativeBridge.recognizeText(await cropPng(await loadFull(), region));
    };
    const run = (id: EditorCommandId): void => {
      switch (id) {
        case "close":
          return loggedHandler(NativeBridge.closeWindow)();
        case "copy-image":
          return loggedHandler(copyImage)();
        case "crop":
          return dispatch({ type: "crop" });
        case "duplicate":
          return dispatch({ type: "duplicateSelected", offset: duplicateOffset * scale() });
        case "ocr":
          return loggedHandler(ocr)();
        case "pin":
          return loggedHandler(async () => NativeBridge.pinImage(await rendered(), scale()))();
        case "redo":
          return dispatch({ type: "redo" });
        case "reset-crop":
          return dispatch({ type: "resetCrop" });
        case "save":
          void exportAndToast({ kind: "save" });
          return;
        case "save-as":
          // A dialog that cannot open is no export failure: it goes to the console.
          return loggedHandler(saveAs)();
        case "undo":
          return dispatch({ type: "undo" });
        case "zoom-actual":
          return changeZoom(() => 1);
        case "zoom-fit":
          return changeZoom(() => "fit");
        case "zoom-in":
          return changeZoom((zoom) => steppedZoom(zoom, "in"));
        case "zoom-out":
          return changeZoom((zoom) => steppedZoom(zoom, "out"));
        case "open-file":
        case "load-clipboard":
        case "settings":
          return loggedHandler(() => NativeBridge.runAction(id))();
        default:
          return unexpectedCase(id);
      }
    };
    const copyColor = () => {
      const { cursorColor: color, colorFormat: format } = current.current;
      if (!color) return;
      const text = formatColor(color, format);
      loggedHandler(async () => {
        await NativeBridge.copyText(text);
        showToast(text + " kopiert");
      })();
    };
    // Copies and saves before closing as the settings ask; a failed export keeps the window open.
    const escapeClose = loggedHandler(async () => {
      const { escCopies = false, escSaves = false } = current.current.settings ?? {};
      if (escCopies || escSaves) {
        const png = await rendered();
        if (escCopies) await NativeBridge.exportImage(png, scale(), { kind: "copy" });
        if (escSaves) await NativeBridge.exportImage(png, scale(), { kind: "save" });
      }
      await NativeBridge.closeWindow();
    });
    return { run, copyColor, escapeClose };
  }, [loadFull, latest, dispatch, showToast, changeZoom]);

  // Keys, the menu and the copy event live as long as this view, so the empty page has none.
  useEffect(() => {
    const editing = () => {
      const s = latest.current;
      return s.doc.marks.some((mark) => mark.id === s.editingId && mark.kind === "text");
    };
    const onKey = (event: KeyboardEvent) => {
      if (editing() || isTextArea(event.target)) return;
      const s = latest.current;
      if (!isMac && event.ctrlKey) {
        const id = windowsKeyMap.get(chordOf(event.key, event.shiftKey));
        if (id) {
          event.preventDefault();
          commands.run(id);
          return;
        }
      }
      const arrows: Record<string, [number, number]> = {
        ArrowLeft: [-1, 0],
        ArrowRight: [1, 0],
        ArrowUp: [0, -1],
        ArrowDown: [0, 1],
      };
      const arrow = arrows[event.key];
      if (arrow && s.selectedId !== null) {
        event.preventDefault();
        const step = (event.shiftKey ? 10 : 1) * s.doc.scale;
        dispatch({ type: "nudge", dx: arrow[0] * step, dy: arrow[1] * step });
        return;
      }
      switch (event.key) {
        case "Escape":
          event.preventDefault();
          if (s.selectedId === null && s.selection === null) commands.escapeClose();
          else dispatch({ type: "select", id: null });
          return;
        case "Tab":
          event.preventDefault();
          commands.copyColor();
          return;
        case "Enter":
          dispatch({ type: "crop" });
          return;
        case "Backspace":
        case "Delete":
          dispatch({ type: "deleteSelected" });
          return;
      }
      if (event.metaKey || event.ctrlKey || event.altKey) return;
      const tool = toolForKey(event.key);
      if (tool) dispatch({ type: "setTool", tool });
    };
    const onCopy = (event: ClipboardEvent) => {
      if (editing() || isTextArea(document.activeElement)) return;
      event.preventDefault();
      commands.run("copy-image");
    };
    const menu = listenUntilStopped((live) =>
      listen<unknown>(
        "menu",
        live((message) => {
          if (isEditorCommand(message.payload)) commands.run(message.payload);
        }),
      ),
    );
    window.addEventListener("keydown", onKey);
    document.addEventListener("copy", onCopy);
    return () => {
      menu.stop();
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("copy", onCopy);
    };
  }, [commands, latest, dispatch]);

  // React's wheel handlers are passive, and a passive listener cannot keep the stage from scrolling.
  useEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      changeZoom((zoom) => wheelZoom(zoom, event.deltaY));
    };
    stage.addEventListener("wheel", onWheel, { passive: false });
    return () => stage.removeEventListener("wheel", onWheel);
  }, [changeZoom]);

  const editingMark = doc.marks.find((mark) => mark.id === state.editingId);
  const measured = state.selection ?? doc.crop;
  const colorValue = cursorColor ? formatColor(cursorColor, colorFormat) : "—";
  const sizeValue = sizeText(measured, doc.scale, sizeInPixels);
  const sizeLabel = state.selection ? "Auswahl" : "Bildgröße";

  return (
    <div className="editor">
      <header className="toolbar" data-drag-region="">
        <div className="group">
          <ToolbarButton title={`Kopieren (${shortcutLabel("⇧⌘C")}, Esc)`} onPress={() => commands.run("copy-image")}>
            <CopyIcon />
          </ToolbarButton>
          <ToolbarButton title={`Sichern (${shortcutLabel("⌘S")})`} onPress={() => commands.run("save")}>
            <SaveIcon />
          </ToolbarButton>
          <ToolbarButton title={`Anpinnen (${shortcutLabel("⌘P")})`} onPress={() => commands.run("pin")}>
            <PinIcon />
          </ToolbarButton>
          <ToolbarButton title={`Text erkennen (${shortcutLabel("⇧⌘T")})`} onPress={() => commands.run("ocr")}>
            <OcrIcon />
          </ToolbarButton>
        </div>
        <div className="group tools">
          {toolList.map((entry) => {
            const ToolIcon = toolIcons[entry.tool];
            return (
              <ToolbarButton
                key={entry.tool}
                title={`${entry.label} (${entry.key.toUpperCase()})`}
                active={state.tool === entry.tool}
                onPress={() => dispatch({ type: "setTool", tool: entry.tool })}
              >
                <ToolIcon />
              </ToolbarButton>
            );
          })}
          {state.selection && (
            <ToolbarButton title="Zuschneiden (↩)" onPress={() => dispatch({ type: "crop" })}>
              <CropIcon />
            </ToolbarButton>
          )}
        </div>
        <div className="toolbar-spacer" data-drag-region="" />
        <div className="info">
          {/* Shown over the small copy until the shot's own pixels are there; exports wait for them. */}
          {full === null && (
            <span className="info-item loading" role="status">
              <span className="info-text">
                <span className="info-value">Wird geladen …</span>
                <span className="info-label">Originalgröße</span>
              </span>
            </span>
          )}
          <button
            type="button"
            className="info-item"
            title="Klicken wechselt das Format, Tab kopiert"
            aria-label={"Farbe " + colorValue}
            onClick={(event) => {
              setColorFormatOverride(nextColorFormat(colorFormat));
              releaseFocus(event.currentTarget);
            }}
          >
            <span
              className="color-swatch"
              style={{ background: cursorColor ? formatColor(cursorColor, "hex") : "transparent" }}
            />
            <span className="info-text">
              <span className="info-value">{colorValue}</span>
              <span className="info-label">Tab kopiert</span>
            </span>
          </button>
          <button
            type="button"
            className="info-item"
            title="Klicken wechselt zwischen Punkten und Pixeln"
            aria-label={`${sizeLabel} ${sizeValue}`}
            onClick={(event) => {
              setSizeInPixels((value) => !value);
              releaseFocus(event.currentTarget);
            }}
          >
            <span className="info-text">
              <span className="info-value">{sizeValue}</span>
              <span className="info-label">{sizeLabel}</span>
            </span>
          </button>
          <button
            type="button"
            className="info-item"
            title="Klicken wechselt zwischen 100 % und Einpassen"
            aria-label={`Zoom ${percent(zoom)} %`}
            onClick={(event) => {
              changeZoom((_, mode) => (mode === "fit" ? 1 : "fit"));
              releaseFocus(event.currentTarget);
            }}
          >
            <span className="info-text">
              <span className="info-value">{percent(zoom)} %</span>
              <span className="info-label">Zoom</span>
            </span>
          </button>
        </div>
      </header>
      <OptionsBar state={state} dispatch={dispatch} />
      <main className="stage" ref={stageRef}>
        <div className="stage-content">
        <div className="canvas-wrap">
          <EditorCanvas
            image={shown}
            state={state}
            latest={() => latest.current}
            dispatch={dispatch}
            viewScale={viewScale}
            pixels={pixels}
            onCursorColor={showCursorColor}
            textBounds={textBounds}
          />
          {editingMark?.kind === "text" && (
            <InlineTextEditor
              key={editingMark.id}
              mark={editingMark}
              crop={doc.crop}
              scale={doc.scale}
              viewScale={viewScale}
              onType={(text) => (typed.current = { id: editingMark.id, text })}
              onFinish={(text) => dispatch({ type: "finishEditing", text })}
            />
          )}
        </div>
        </div>
        {toastText !== null && <div className="toast">{toastText}</div>}
      </main>
    </div>
  );
}

