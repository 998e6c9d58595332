import { releaseFocus } from "../../shell/releaseFocus";

export type SegmentValue = number | string | boolean;

export type Segment<T extends SegmentValue> = Readonly<{ label: string; title: string; value: T }>;

export function SegmentedControl<T extends SegmentValue>({
  value,
  options,
  onChange,
}: {
  value: T;
  options: readonly Segment<T>[];
  onChange: (value: T) => void;
}) {
  return (
    <div className="segmented" role="group">
      {options.map((option) => {
        const active = Object.is(option.value, value);
        return (
          <button
            key={String(option.value)}
            type="button"
            className={active ? "active" : undefined}
            title={option.title}
            aria-pressed={active}
            onClick={(event) => {
              onChange(option.value);
              releaseFocus(event.currentTarget);
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
