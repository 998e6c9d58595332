// A clicked button gives the focus back to the page, so that Enter and Space reach the page's
// keys instead of pressing the button again. Taking the focus first is what ends a text edit.
export function releaseFocus(button: HTMLElement): void {
  button.blur();
}
