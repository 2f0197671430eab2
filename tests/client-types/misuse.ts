// What the types must refuse: each line is an error tsc reports, so a
// declaration that lost its types (everything "any") fails the check.
import { connect, elementRect } from '@localservice/client';

const client = await connect({ channel: 'carrier-pigeon' });
await client.call(42);
elementRect('not an element');
