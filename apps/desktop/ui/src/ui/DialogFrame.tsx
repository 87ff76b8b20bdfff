// A dialog holding a whole screen or tool: its title with a close button, the
// body, and a toast host of its own so that messages show above its overlay.
import { Dialog, Flex, IconButton } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import type { CSSProperties, ReactNode } from "react";

import { Toasts } from "./Toasts";
import { useOpenedOnce } from "./openedOnce";

// A field that has an edit or a list of its own open carries this attribute
// while it does: its Escape cancels that and goes no further, so the dialog
// stays open. Spread `ownsEscape(active)` on the field.
const OWN_ESCAPE = "data-own-escape";
export function ownsEscape(active: boolean): Record<string, string> {
  return active ? { [OWN_ESCAPE]: "" } : {};
}

// The dialog hears Escape before the field does (in the capture phase).
function keepForField(event: KeyboardEvent): void {
  const target = event.target;
  if (target instanceof Element && target.closest(`[${OWN_ESCAPE}]`)) event.preventDefault();
}

export interface DialogFrameProps {
  open: boolean;
  onClose: () => void;
  title: string;
  testId: string;
  toasterId: string;
  // The classes of the dialog and of its body, which size them.
  className: string;
  bodyClassName: string;
  width?: string;
  minWidth?: string;
  maxWidth?: string;
  style?: CSSProperties;
  // Which section of a screen with several the dialog shows (data-section).
  section?: string;
  // A click outside leaves these open: they hold work in progress.
  keepOnOutsideClick?: boolean;
  children?: ReactNode;
}

// Nothing of the dialog is rendered until it first opens.
export function DialogFrame(props: DialogFrameProps) {
  const openedOnce = useOpenedOnce(props.open);
  if (!openedOnce) return null;
  const keep = props.keepOnOutsideClick ? (event: Event) => event.preventDefault() : undefined;
  return (
    <Dialog.Root open={props.open} onOpenChange={(next) => !next && props.onClose()}>
      <Dialog.Content
        width={props.width}
        minWidth={props.minWidth}
        maxWidth={props.maxWidth}
        style={props.style}
        className={props.className}
        data-testid={props.testId}
        data-section={props.section}
        aria-describedby={undefined}
        onPointerDownOutside={keep}
        onInteractOutside={keep}
        onEscapeKeyDown={keepForField}
      >
        <Flex justify="between" align="center" mb="3">
          <Dialog.Title mb="0">{props.title}</Dialog.Title>
          <Dialog.Close>
            <IconButton variant="ghost" color="gray" aria-label="关闭">
              <Cross2Icon />
            </IconButton>
          </Dialog.Close>
        </Flex>
        <div className={props.bodyClassName}>{props.children}</div>
        <Toasts id={props.toasterId} />
      </Dialog.Content>
    </Dialog.Root>
  );
}
