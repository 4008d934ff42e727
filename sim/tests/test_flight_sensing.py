"""pilot's sensing in the simulator, asserted in simulated time: the cold
IMU's heater and the rates at which the devices are read."""
import numpy as np

import flight
import simtest as st


class SensingFlight(flight.FlightTest):
    def test_cold_heater_runs_while_samples_come_and_stops_without_them(self):
        # At -30 degC the die stays below zero for seconds: pilot heats at full
        # duty while samples come; 0.5 s of loop time after the last one the
        # heater is off, and it stays off.
        f = self.fly(ambient=-30, trace_rate=500)
        f.run_to(3.0)
        f.act("cut imu")
        f.finish(at=4.2)
        tr = f.trace()
        t, heater, reads = tr["t"], tr["heater"], tr["imu_reads"]
        self.assertLess(tr["imu_temp"][t <= 3.0].max(), -10.0)
        # A row at t shows the frame of the cycle 2 ms before it.
        last_read = t[np.argmax(reads == reads[-1])] - 0.002
        self.assertAlmostEqual(last_read, 2.998, places=6)
        off = t[np.argmax((heater == 0) & (t > 1.0))] - 0.002
        waited = off - last_read
        self.assertTrue(0.5 - 1e-6 <= waited <= 0.502 + 1e-6, waited)
        self.assertTrue(np.all(heater[(t >= 0.1) & (t <= off)] == 1.0))
        self.assertTrue(np.all(heater[t > off] == 0.0))

    def test_imu_every_cycle_and_the_barometer_every_40_ms(self):
        f = self.fly(trace_rate=500)
        f.finish(at=3.0)
        tr = f.trace()
        row = {round(t, 3): i for i, t in enumerate(tr["t"])}
        a, b = row[1.0], row[3.0]
        self.assertEqual(tr["frames"][b] - tr["frames"][a], 1000)
        self.assertEqual(tr["imu_reads"][b] - tr["imu_reads"][a], 1000)
        baro = tr["baro_reads"][b] - tr["baro_reads"][a]
        self.assertTrue(49 <= baro <= 51, baro)
        self.assertEqual(f.lines(r"^\[ERR\]\[MAIN\]run:"), [])


if __name__ == "__main__":
    st.main()
