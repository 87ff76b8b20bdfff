import { TrashIcon } from "@radix-ui/react-icons";
import { AlertDialog, Button, Flex, IconButton, Tooltip } from "@radix-ui/themes";
import { useState } from "react";

import { clearUnsaved } from "./cleanup";

// The filter bar's trash button: after a confirmation it clears every
// session the user did not keep.
export function ClearSessionsButton() {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await clearUnsaved();
    } finally {
      setBusy(false);
    }
  };
  return (
    <AlertDialog.Root>
      <Tooltip content="清理">
        <AlertDialog.Trigger>
          <IconButton size="1" variant="ghost" color="gray" aria-label="清理" disabled={busy} data-testid="clear-sessions">
            <TrashIcon />
          </IconButton>
        </AlertDialog.Trigger>
      </Tooltip>
      <AlertDialog.Content maxWidth="360px" size="2" aria-describedby={undefined}>
        <AlertDialog.Title size="3">确定要清理所有记录吗？</AlertDialog.Title>
        <Flex gap="3" mt="4" justify="end">
          <AlertDialog.Cancel>
            <Button variant="soft" color="gray">
              取消
            </Button>
          </AlertDialog.Cancel>
          <AlertDialog.Action>
            <Button color="red" onClick={() => void confirm()}>
              确定
            </Button>
          </AlertDialog.Action>
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}
