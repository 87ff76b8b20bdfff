// A dialog holding a whole screen or tool: its title with a close button, the
// body, and a toast host of its own so that messages show above its overlay.
import { Dialog, Flex, IconButton } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import type { CSSProperties, ReactNode } from "react";

import { Toasts } from "./Toasts";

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

export function DialogFrame(props: DialogFrameProps) {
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
