import { AlertDialog, Button, Flex } from "@radix-ui/themes";

interface ConfirmActionsProps {
  // The confirming button's text ("删除", "确定", ...).
  label: string;
  onConfirm: () => void;
  onCancel?: () => void;
  // A confirmation of something that cannot be undone is drawn red.
  danger?: boolean;
}

// The two buttons that end a confirmation: 取消, then the action; both close it.
export function ConfirmActions({ label, onConfirm, onCancel, danger = true }: ConfirmActionsProps) {
  return (
    <Flex gap="3" mt="4" justify="end">
      <AlertDialog.Cancel>
        <Button variant="soft" color="gray" onClick={onCancel}>
          取消
        </Button>
      </AlertDialog.Cancel>
      <AlertDialog.Action>
        <Button color={danger ? "red" : undefined} onClick={onConfirm}>
          {label}
        </Button>
      </AlertDialog.Action>
    </Flex>
  );
}
