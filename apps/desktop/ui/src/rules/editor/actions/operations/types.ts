// The modify operations by type, and the props every operation's form takes.
import type { ModifyRequestOperationConfig, ModifyResponseOperationConfig } from "../../../../platform/bindings";

export type AnyOp = ModifyRequestOperationConfig | ModifyResponseOperationConfig;
export type OperationType = AnyOp["type"];
export type OperationOf<T extends OperationType> = Extract<AnyOp, { type: T }>;

export interface OperationFormProps<O extends AnyOp = AnyOp> {
  op: O;
  onChange: (op: AnyOp) => void;
  readOnly: boolean;
  // The backend's refusal of this operation's pattern, shown at its field.
  refusal?: string | null;
}
